/*
 * Tests a queue that flushes descriptors and reports each flush through a caller's tag, built with
 * a depth and a choice of concurrency. Each parameterized test runs once asking for io_uring and
 * once without it. The calls follow one order: submit a descriptor and tag while in_flight is
 * below depth, then take completions with wait_one, each carrying the tag and an errno value (0 on
 * success). The io_uring variant is skipped when create gives back the one-at-a-time mode.
 */
#include "util/flush_queue.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "kov_core/fd.hpp"
#include "support/archive_bytes.hpp"
#include "support/expect_error.hpp"
#include "support/flush_hook.hpp"

namespace {

using kov_core::ErrorKind;
using kov_core::util::Fd;
using kov_core::util::FlushQueue;
using kov_test::TempDir;

// Runs each test with io_uring and with the one-at-a-time fallback.
class FlushQueueModes : public testing::TestWithParam<bool> {
 protected:
  [[nodiscard]] FlushQueue make(unsigned depth) const {
    return FlushQueue::create(depth, GetParam());
  }
  // Skips the concurrent variant where the kernel offers no io_uring.
  [[nodiscard]] bool available(const FlushQueue& queue) const {
    // True when the mode built matches the mode asked for; asking for false gives one at a time,
    // as the last test checks.
    return (queue.mode() == FlushQueue::Mode::Concurrent) == GetParam();
  }
};

TEST_P(FlushQueueModes, ManyFlushesCompleteOnceEachWithTheirTags) {
  FlushQueue queue = make(8);
  if (!available(queue)) GTEST_SKIP() << "io_uring cannot be set up on this machine";
  EXPECT_EQ(queue.depth(), 8U);
  const TempDir dir;
  constexpr std::uint64_t COUNT = 200;
  std::vector<Fd> files;
  for (std::uint64_t i = 0; i < COUNT; ++i) {
    const std::string path = (dir / ("f" + std::to_string(i))).string();
    files.emplace_back(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(files.back().valid());
    ASSERT_EQ(::write(files.back().get(), "x", 1), 1);
  }
  std::map<std::uint64_t, int> seen;
  const auto take = [&] {
    auto completion = queue.wait_one();
    ASSERT_TRUE(completion.has_value()) << completion.error().display();
    // emplace answers false for a tag already in the map, so a tag completed twice fails here.
    EXPECT_TRUE(seen.emplace(completion->tag, completion->error).second)
        << "tag twice: " << completion->tag;
  };
  // Tags far from the indexes show that the tag, not a slot, comes back.
  constexpr std::uint64_t BASE = 0xF000'0000'0000'0000;
  // Completions are taken until a slot frees before each submit, so 200 submits pass through a
  // depth of 8 without meeting the full-queue error.
  for (std::uint64_t i = 0; i < COUNT; ++i) {
    while (queue.in_flight() == queue.depth()) take();
    ASSERT_TRUE(queue.submit(files[i].get(), BASE + i).has_value());
  }
  while (queue.in_flight() != 0) take();
  ASSERT_EQ(seen.size(), COUNT);
  // With 200 distinct tags recorded, each flush completed exactly once, and each with error 0.
  for (std::uint64_t i = 0; i < COUNT; ++i) EXPECT_EQ(seen[BASE + i], 0) << i;
}

TEST_P(FlushQueueModes, FailedFsyncReportsItsErrorInTheCompletion) {
  FlushQueue queue = make(4);
  if (!available(queue)) GTEST_SKIP() << "io_uring cannot be set up on this machine";
  const TempDir dir;
  const Fd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const Fd read_end(ends[0]);
  const Fd write_end(ends[1]);
  // A number that no descriptor holds until the flush is done: nothing opens in between.
  const int closed = ::fcntl(read_end.get(), F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(closed, 0);
  ::close(closed);

  // The number is closed but not reused, so its flush must end in EBADF.
  ASSERT_TRUE(queue.submit(closed, 1).has_value());
  ASSERT_TRUE(queue.submit(read_end.get(), 2).has_value());  // a pipe cannot be flushed
  ASSERT_TRUE(queue.submit(directory.get(), 3).has_value());
  std::map<std::uint64_t, int> errors;
  for (int i = 0; i < 3; ++i) {
    auto completion = queue.wait_one();
    ASSERT_TRUE(completion.has_value());
    errors[completion->tag] = completion->error;
  }
  // Keyed by tag, since completions may arrive in any order.
  EXPECT_EQ(errors, (std::map<std::uint64_t, int>{{1, EBADF}, {2, EINVAL}, {3, 0}}));
}

TEST_P(FlushQueueModes, RefusesBeyondItsDepthAndWaitsOnlyForSubmittedFlushes) {
  // A depth of 0 is asked for; the queue reports 1, so one submit fills it.
  FlushQueue queue = make(0);
  if (!available(queue)) GTEST_SKIP() << "io_uring cannot be set up on this machine";
  ASSERT_EQ(queue.depth(), 1U);
  const TempDir dir;
  const Fd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(queue.submit(directory.get(), 7).has_value());
  EXPECT_KOV_ERROR(queue.submit(directory.get(), 8), ErrorKind::Io,
                   "I/O error: flush queue is full");
  EXPECT_EQ(queue.in_flight(), 1U);
  FlushQueue moved = std::move(queue);  // in-flight work moves with the queue
  auto completion = moved.wait_one();
  ASSERT_TRUE(completion.has_value());
  EXPECT_EQ(completion->tag, 7U);
  EXPECT_EQ(completion->error, 0);
  // Waiting with nothing in flight is an error, not a block.
  EXPECT_KOV_ERROR(moved.wait_one(), ErrorKind::Io, "I/O error: no flush in flight");
}

INSTANTIATE_TEST_SUITE_P(, FlushQueueModes, testing::Bool(), kov_test::flush_mode_name);

TEST(FlushQueue, WithoutConcurrencyRunsOneAtATime) {
  EXPECT_EQ(FlushQueue::create(8, false).mode(), FlushQueue::Mode::OneAtATime);
}

}  // namespace
