#include "util/flush_batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/io.hpp"

namespace kov_core::util {

namespace {

constexpr int READ_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

}  // namespace

FlushBatch::FlushBatch(FlushQueue& queue, int anchor) : queue_(queue), anchor_(anchor) {
  // syncfs refuses a descriptor that only names its file (EBADF).
  const int flags = anchor_ >= 0 ? ::fcntl(anchor_, F_GETFL) : -1;
  struct stat status{};
  if (flags < 0 || (flags & O_PATH) != 0 || ::fstat(anchor_, &status) != 0) {
    anchor_ = -1;
  } else {
    anchor_device_ = status.st_dev;
  }
}

FlushBatch::~FlushBatch() {
  // A queue that can no longer wait has handed nothing more to the kernel
  // that could outlive it: an fsync in flight holds its own file reference.
  while (queue_.in_flight() != 0 && queue_.wait_one()) {
  }
}

Result<void> FlushBatch::fail(Error error) {
  if (outcome_) outcome_ = std::unexpected(std::move(error));
  return outcome_;
}

Result<void> FlushBatch::keep_anchor(Fd dir) {
  struct stat status{};
  if (::fstat(dir.get(), &status) != 0) return fail(Error::os(errno));
  if (whole_file_system_descriptor(status.st_dev) < 0)
    anchors_.emplace_back(status.st_dev, std::move(dir));
  return outcome_;
}

int FlushBatch::whole_file_system_descriptor(dev_t device) const {
  // The caller's first: opened earliest, its syncfs reports the most
  // write-back errors.
  if (anchor_ >= 0 && anchor_device_ == device) return anchor_;
  const auto kept = std::find_if(anchors_.begin(), anchors_.end(),
                                 [&](const auto& anchor) { return anchor.first == device; });
  return kept != anchors_.end() ? kept->second.get() : -1;
}

void FlushBatch::flush_file_system(dev_t device) {
  if (!flushed_whole(device)) whole_.push_back(device);
}

bool FlushBatch::flushed_whole(dev_t device) const {
  return std::find(whole_.begin(), whole_.end(), device) != whole_.end();
}

Result<void> FlushBatch::take_one() {
  auto completion = queue_.wait_one();
  if (!completion) return fail(std::move(completion).error());
  Fd done = std::move(held_[completion->tag]);
  if (completion->error == EINVAL) {
    // Some file systems refuse to flush a directory on its own; the flush of
    // the whole file system makes its names just as durable.
    struct stat status{};
    if (::fstat(done.get(), &status) != 0) return fail(Error::os(errno));
    flush_file_system(status.st_dev);
  } else if (completion->error != 0) {
    return fail(Error::os(completion->error));
  }
  // A directory that could be read serves to flush its file system whole,
  // should another of it not be readable.
  return keep_anchor(std::move(done));
}

Result<bool> FlushBatch::relieve() {
  if (!outcome_) return std::unexpected(outcome_.error());
  // A completion whose directory is kept to flush its file system with
  // frees nothing.
  while (queue_.in_flight() != 0) {
    const std::size_t kept = anchors_.size();
    KOV_TRY(take_one());
    if (anchors_.size() == kept) return true;
  }
  if (anchors_.empty()) return false;
  // Without it, a file system to flush whole is flushed with the others.
  anchors_.pop_back();
  return true;
}

Result<void> FlushBatch::flush(Fd dir) {
  while (queue_.in_flight() >= queue_.depth()) KOV_TRY(take_one());
  const std::uint64_t tag = held_.size();
  const int fd = dir.get();
  held_.push_back(std::move(dir));
  auto submitted = queue_.submit(fd, tag);
  if (!submitted) return fail(std::move(submitted).error());
  return outcome_;
}

Result<void> FlushBatch::flush_at(int dir, const char* name) {
  if (!outcome_) return outcome_;
  auto opened = open_relieved(dir, name, READ_FLAGS, [&] { return relieve(); });
  if (!opened) return std::unexpected(std::move(opened).error());
  if (*opened < 0) return unopened(errno, dir, name);
  return flush(Fd(*opened));
}

Result<void> FlushBatch::unopened(int error, int dir, const char* name) {
  // Without read permission a directory cannot be opened to flush it;
  // flushing its whole file system makes it just as durable.
  if (error != EACCES) return fail(Error::os(error));
  struct stat status{};
  const bool known = std::strcmp(name, ".") == 0
                         ? ::fstat(dir, &status) == 0
                         : ::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
  if (!known) return fail(Error::os(error));
  flush_file_system(status.st_dev);
  return outcome_;
}

Result<void> FlushBatch::climb(int dir) {
  struct stat status{};
  if (::fstat(dir, &status) != 0) return fail(Error::os(errno));
  const dev_t device = status.st_dev;
  ino_t inode = status.st_ino;
  Fd climbing;
  while (outcome_ && !flushed_whole(device)) {
    const int at = climbing.valid() ? climbing.get() : dir;
    auto up = call_relieved([&] { return open_parent(at, O_PATH); }, [&] { return relieve(); });
    if (!up) return std::unexpected(std::move(up).error());
    // No search permission: the climb's file system is flushed whole.
    if (*up < 0) return unopened(errno, at, ".");
    climbing.reset(*up);
    if (::fstat(climbing.get(), &status) != 0) return fail(Error::os(errno));
    // Another file system begins above, or "/" is its own parent.
    if (status.st_dev != device || status.st_ino == inode) break;
    inode = status.st_ino;
    KOV_TRY(flush_at(climbing.get(), "."));
  }
  return outcome_;
}

Result<void> FlushBatch::finish() {
  while (queue_.in_flight() != 0) KOV_TRY(take_one());
  if (!outcome_) return outcome_;
  // syncfs reports the write-back errors of the file system since the
  // descriptor was opened.
  for (const dev_t device : whole_) {
    const int fd = whole_file_system_descriptor(device);
    // No descriptor of that file system is at hand: all of them.
    auto flushed = fd >= 0 ? sync_file_system(fd) : sync_all_file_systems();
    if (!flushed) return fail(std::move(flushed).error());
  }
  return outcome_;
}

namespace {

// A handful of directories: one at a time, without an io_uring to set up.
template <class Steps>
Result<void> sync_held(int anchor, Steps steps) {
  FlushQueue queue = FlushQueue::create(1, false);
  FlushBatch batch(queue, anchor);
  KOV_TRY(steps(batch));
  return batch.finish();
}

}  // namespace

Result<void> sync_directory(int dir, int anchor) {
  return sync_held(anchor, [&](FlushBatch& batch) { return batch.flush_at(dir, "."); });
}

Result<void> sync_above(int dir, int anchor) {
  return sync_held(anchor, [&](FlushBatch& batch) { return batch.climb(dir); });
}

Result<void> sync_directory_and_above(int dir, int new_file) {
  return sync_held(new_file, [&](FlushBatch& batch) -> Result<void> {
    KOV_TRY(batch.flush_at(dir, "."));
    return batch.climb(dir);
  });
}

}  // namespace kov_core::util
