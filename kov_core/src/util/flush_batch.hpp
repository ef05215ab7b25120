#pragma once
// Directory flushes that make names durable, many at once through a
// FlushQueue, with the fallbacks in one place: a directory that may not be
// read (EACCES), or whose file system refuses to flush it alone (EINVAL), is
// made durable by flushing its whole file system instead.

#include <sys/types.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "kov_core/error.hpp"
#include "kov_core/fd.hpp"
#include "util/flush_queue.hpp"

namespace kov_core::util {

// One error channel: every call returns the batch's first failure once
// there is one, wherever it happened (a flush queued earlier may be the one
// that failed). After it nothing new starts, and finish returns it too.
class FlushBatch {
 public:
  // `queue` must have nothing in flight; it is used only through this batch
  // until finish. A file system flushed whole is flushed through `anchor`
  // when it is on it (an O_PATH one cannot serve and is not used; -1: none),
  // else through a directory of it that the batch flushed, else (no
  // descriptor of it at hand) by flushing every file system (sync).
  FlushBatch(FlushQueue& queue, int anchor);
  // Neither copied nor moved: it borrows the queue, and the kernel may be
  // flushing the descriptors it holds.
  FlushBatch(const FlushBatch&) = delete;
  FlushBatch& operator=(const FlushBatch&) = delete;
  // Waits for every flush still in flight, so that no early return leaves
  // one behind.
  ~FlushBatch();

  // Opens `name` of `dir` for reading and queues its flush, holding it open
  // until the flush is done; as unopened when it cannot be opened.
  Result<void> flush_at(int dir, const char* name);
  // `name` of `dir`, a directory that could not be opened for reading: with
  // `error` EACCES its file system is flushed whole, any other is a failure.
  Result<void> unopened(int error, int dir, const char* name);
  // Flushes each directory above `dir` (O_PATH will do), up to the root of
  // its file system: the climb goes through ".." with O_PATH, so search
  // permission is enough, and ends where the device changes or at "/".
  Result<void> climb(int dir);
  // Frees a descriptor, for an open elsewhere when the descriptors run out:
  // takes completions until one frees its directory, else gives up a
  // directory kept to flush its file system with. False when it holds none.
  Result<bool> relieve();

  // Waits for every flush, then flushes the file systems that need it whole.
  Result<void> finish();

 private:
  // Queues the flush of `dir`, a directory opened for reading.
  Result<void> flush(Fd dir);
  Result<void> take_one();
  Result<void> fail(Error error);
  void flush_file_system(dev_t device);
  [[nodiscard]] bool flushed_whole(dev_t device) const;
  // Keeps `dir` as the descriptor to flush its file system with, where none
  // is at hand yet.
  Result<void> keep_anchor(Fd dir);
  // The descriptor that flushes `device` whole; -1 when none is at hand.
  [[nodiscard]] int whole_file_system_descriptor(dev_t device) const;

  FlushQueue& queue_;
  int anchor_;
  dev_t anchor_device_ = 0;                    // of anchor_, when it is not -1
  std::vector<Fd> held_;                       // indexed by tag: open until the flush is done
  Result<void> outcome_;                       // the first failure
  std::vector<dev_t> whole_;                   // file systems to flush whole
  std::vector<std::pair<dev_t, Fd>> anchors_;  // a readable directory of each
};

// Makes a change to the names in `dir` (held open; O_PATH will do) durable,
// with the fallbacks above; `anchor` as for FlushBatch.
Result<void> sync_directory(int dir, int anchor);

// Makes the names that lead to `dir` durable, one at a time: flushes every
// directory above `dir` (held open; O_PATH will do) up to the root of its
// file system, with the fallbacks above; `anchor` as for FlushBatch.
Result<void> sync_above(int dir, int anchor);

// Makes a new name in `dir` durable, and the names that lead to `dir`:
// sync_directory and sync_above in one. `new_file` is the new file itself,
// open: its file system is flushed where `dir` may not be read.
Result<void> sync_directory_and_above(int dir, int new_file);

}  // namespace kov_core::util
