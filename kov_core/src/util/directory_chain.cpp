/*
 * Keeps a chain of open directories in which only the deepest levels hold descriptors. push
 * records each directory's device and inode and closes the shallowest descriptors beyond the
 * window. relieve shrinks that window when descriptors run out. up reopens a closed level through
 * ".." of the deepest one and checks it against what push recorded. reset must come first, since
 * it pushes the root as level 0.
 */
#include "util/directory_chain.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kov_core::util {

Result<void> DirectoryChain::push(Fd fd, std::string name) {
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::os(errno));
  levels_.push_back({std::move(fd), std::move(name), st.st_dev, st.st_ino});
  while (levels_.size() - first_open_ > window_) levels_[first_open_++].fd.reset();
  return {};
}

bool DirectoryChain::relieve() noexcept {
  // Example: five open levels give a window of 2, so the three shallowest close; a single open
  // level is never given up.
  const std::size_t open = levels_.size() - first_open_;
  if (open <= 1) return false;
  // Half, so that the other opens of the process find room too.
  window_ = std::max<std::size_t>(1, open / 2);
  while (levels_.size() - first_open_ > window_) levels_[first_open_++].fd.reset();
  return true;
}

void DirectoryChain::close() noexcept {
  levels_.clear();
  first_open_ = 0;
}

Result<void> DirectoryChain::reset(Fd root) {
  close();
  return push(std::move(root), {});
}

Result<bool> DirectoryChain::try_down(std::string_view name) {
  if (name.find('\0') != std::string_view::npos)
    return std::unexpected(Error::invalid_input("path contains NUL"));
  // One name, so that nothing but the level below can be reached.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return std::unexpected(Error::invalid_input("not a single path component"));
  std::string text(name);
  auto opened = with_relief(
      [&] { return ::openat(fd(), text.c_str(), access_ | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (!opened) return std::unexpected(std::move(opened).error());
  // The failed openat leaves errno set, which down() reports.
  if (*opened < 0) return false;
  KOV_TRY(push(Fd(*opened), std::move(text)));
  return true;
}

Result<void> DirectoryChain::down(std::string_view name) {
  auto went = try_down(name);
  if (!went) return std::unexpected(std::move(went).error());
  if (!*went) return std::unexpected(Error::os(errno));
  return {};
}

Result<bool> DirectoryChain::up() {
  if (depth() == 0) return std::unexpected(Error::io("no directory above the chain's root"));
  const std::size_t above = levels_.size() - 2;
  if (above < first_open_) {
    auto opened = with_relief([&] { return open_parent(fd(), access_); });
    if (!opened) return std::unexpected(std::move(opened).error());
    if (*opened < 0) return std::unexpected(Error::os(errno));
    Fd parent(*opened);
    struct stat st{};
    if (::fstat(parent.get(), &st) != 0) return std::unexpected(Error::os(errno));
    // On a mismatch the reopened descriptor closes here and the chain stays unchanged.
    if (st.st_dev != levels_[above].device || st.st_ino != levels_[above].inode) return false;
    levels_[above].fd = std::move(parent);
    // Only this level regains a descriptor; shallower ones stay closed until climbed to.
    first_open_ = above;
  }
  levels_.pop_back();
  return true;
}

}  // namespace kov_core::util
