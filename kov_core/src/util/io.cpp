/*
 * Wraps the read, write, pread, pwrite, copy_file_range, fsync, syncfs and sync calls in loops
 * that retry EINTR and continue after short counts, so each function either finishes its whole job
 * or returns one Error. An OS failure becomes Error::os with its errno, and a call that makes no
 * progress becomes an Io error. The flush functions and open_parent ask their test hook first, and
 * a nonzero errno from it is returned without the real call being made.
 */
#include "util/io.hpp"
#include "util/test_hooks.hpp"

#include <unistd.h>

#include <cerrno>

namespace kov_core::util {

namespace {

// Shared by both write loops: a write that returns 0 for a nonempty buffer would otherwise repeat
// forever.
Error write_stalled() { return Error::io("failed to write whole buffer"); }

}  // namespace

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::os(errno));
    }
    if (n == 0) return std::unexpected(write_stalled());
    // Drops the written prefix, so 10 bytes written as 6 and then 4 take two passes.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> pwrite_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::os(errno));
    }
    if (n == 0) return std::unexpected(write_stalled());
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    // The offset moves with the span: from offset 100 with 8 bytes, a first pwrite of 5 leaves 3
    // bytes to write at offset 105.
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> pread_exact(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  while (!out.empty()) {
    auto n = pread_some(fd, out, offset);
    if (!n) return std::unexpected(std::move(n).error());
    // Inside the loop `out` is never empty, so 0 here can only mean the file ended before it was
    // filled.
    if (*n == 0) return std::unexpected(Error::io("failed to fill whole buffer"));
    out = out.subspan(*n);
    offset += *n;
  }
  return {};
}

Result<std::size_t> read_some(int fd, std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(Error::os(errno));
  }
}

Result<std::size_t> pread_some(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(Error::os(errno));
  }
}

Result<void> copy_whole(int from, int to) {
  loff_t offset = 0;
  for (;;) {
    // The kernel advances `offset` from 0, so `from` is read from its start without touching its
    // file position, while the null output offset writes at `to`'s position and advances it. Each
    // call asks for at most 1 GiB, and a return of 0 means `from` has ended.
    const ssize_t n = ::copy_file_range(from, &offset, to, nullptr, 1u << 30, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::os(errno));
    }
    if (n == 0) return {};
  }
}

int open_parent(int dir, int flags) noexcept {
  if (test_hooks::opening_parent != nullptr) {
    // The hook sees `dir` first, and a nonzero errno from it is left in errno with -1, as a failed
    // openat would leave it.
    if (const int error = test_hooks::opening_parent(dir)) {
      errno = error;
      return -1;
    }
  }
  return ::openat(dir, "..", flags | O_DIRECTORY | O_CLOEXEC);
}

Result<void> fsync_all(int fd) {
  if (test_hooks::flush != nullptr) {
    if (const int error = test_hooks::flush(fd, test_hooks::FlushScope::Descriptor))
      return std::unexpected(Error::os(error));
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(Error::os(errno));
  }
  return {};
}

Result<void> sync_file_system(int fd) {
  if (test_hooks::flush != nullptr) {
    if (const int error = test_hooks::flush(fd, test_hooks::FlushScope::FileSystem))
      return std::unexpected(Error::os(error));
  }
  if (::syncfs(fd) != 0) return std::unexpected(Error::os(errno));
  return {};
}

// sync returns nothing, so apart from its hook, which is called with fd -1, this never fails.
Result<void> sync_all_file_systems() {
  if (test_hooks::flush != nullptr) {
    if (const int error = test_hooks::flush(-1, test_hooks::FlushScope::FileSystem))
      return std::unexpected(Error::os(error));
  }
  ::sync();
  return {};
}

}  // namespace kov_core::util
