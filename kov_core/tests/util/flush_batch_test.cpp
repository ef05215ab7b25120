#include "util/flush_batch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kov_core/fd.hpp"
#include "support/archive_bytes.hpp"
#include "support/expect_error.hpp"
#include "support/flush_hook.hpp"
#include "support/without_dac_override.hpp"
#include "util/flush_queue.hpp"
#include "util/test_hooks.hpp"

namespace {

using kov_core::ErrorKind;
using kov_core::util::Fd;
using kov_core::util::FlushBatch;
using kov_core::util::FlushQueue;
using kov_test::TempDir;
namespace fs = std::filesystem;
namespace test_hooks = kov_core::util::test_hooks;
using test_hooks::FlushScope;

using Identity = std::pair<dev_t, ino_t>;
constexpr Identity SYNC_ALL{0, 0};

Identity identity_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

Fd open_directory(const fs::path& path, int access = O_RDONLY) {
  return Fd(::open(path.c_str(), access | O_DIRECTORY | O_CLOEXEC));
}

// What the flushes met: each directory flushed alone, and each file system
// flushed whole, by the directory that served it (SYNC_ALL: all of them).
// Directories in `refused` answer EINVAL, `failing` answers `error`, and a
// file system flushed whole answers `whole_error`.
struct Seen {
  std::vector<Identity> directories;
  std::vector<Identity> whole;
  std::vector<Identity> refused;
  Identity failing{};
  int error = 0;
  int whole_error = 0;
};
Seen seen;

int watch(int fd, FlushScope scope) {
  struct stat st{};
  if (fd >= 0 && ::fstat(fd, &st) != 0) return 0;
  const Identity id = fd < 0 ? SYNC_ALL : Identity(st.st_dev, st.st_ino);
  if (scope == FlushScope::FileSystem) {
    seen.whole.push_back(id);
    return seen.whole_error;
  }
  if (!S_ISDIR(st.st_mode)) return 0;
  seen.directories.push_back(id);
  if (id == seen.failing) return seen.error;
  return std::find(seen.refused.begin(), seen.refused.end(), id) != seen.refused.end() ? EINVAL : 0;
}

// Watches every flush for its lifetime, from a clean record.
class Watching {
 public:
  Watching() : hook_(watch) { seen = {}; }

 private:
  kov_test::FlushHook hook_;
};

// Each test with io_uring where the kernel offers it, and one at a time.
class Batch : public testing::TestWithParam<bool> {
 protected:
  [[nodiscard]] FlushQueue queue(unsigned depth) const {
    return FlushQueue::create(depth, GetParam());
  }

  TempDir tmp_;
};

INSTANTIATE_TEST_SUITE_P(, Batch, testing::Bool(), kov_test::flush_mode_name);

// A directory that may not be read (EACCES) or whose flush is refused
// (EINVAL) is covered by one flush of its whole file system, through the
// caller's descriptor where it serves, else a directory the batch flushed,
// else by flushing every file system.
TEST_P(Batch, AFileSystemFlushedWholeIsFlushedOnceThroughTheBestDescriptorAtHand) {
  for (const char* name : {"caller", "readable", "refused", "unreadable"})
    fs::create_directory(tmp_ / name);
  ::chmod((tmp_ / "unreadable").c_str(), 0333);
  struct Case {
    const char* name;
    int anchor_access;  // of the caller's directory; -1: none given
    std::vector<const char*> flushed;
    Identity through;
  };
  const Identity caller = identity_of(tmp_ / "caller");
  const Identity readable = identity_of(tmp_ / "readable");
  const Identity refused = identity_of(tmp_ / "refused");
  const Case cases[] = {
      {"the caller's", O_RDONLY, {"refused", "unreadable"}, caller},
      {"one the batch flushed, not an O_PATH caller's",
       O_PATH,
       {"readable", "unreadable"},
       readable},
      {"a refused one, which can serve", -1, {"refused"}, refused},
      {"none at hand", -1, {"unreadable"}, SYNC_ALL},
  };
  bool enforced = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fd anchor = c.anchor_access < 0 ? Fd() : open_directory(tmp_ / "caller", c.anchor_access);
    FlushQueue q = queue(4);
    kov_core::Result<void> finished;
    {
      const kov_test::WithoutDacOverride unprivileged;
      enforced = !open_directory(tmp_ / "unreadable").valid() && errno == EACCES;
      if (!enforced) break;
      const Watching watching;
      seen.refused = {refused};
      FlushBatch batch(q, anchor.get());
      for (const char* name : c.flushed) {
        auto flushed = batch.flush_at(open_directory(tmp_.path()).get(), name);
        ASSERT_TRUE(flushed) << flushed.error().display();
      }
      finished = batch.finish();
      EXPECT_EQ(seen.whole, std::vector<Identity>{c.through});
    }
    ASSERT_TRUE(finished) << finished.error().display();
  }
  ::chmod((tmp_ / "unreadable").c_str(), 0755);
  if (!enforced) GTEST_SKIP() << "directory modes are not enforced for this process";
}

// The climb flushes each directory above the one given, nearest first, and
// stops at the root of that one's file system: where the device changes
// (a memory file system mounted at /dev/shm), or at "/".
TEST_P(Batch, ClimbFlushesEachDirectoryAboveUpToTheRootOfItsFileSystem) {
  std::vector<fs::path> bases{tmp_.path()};
  struct stat shm{}, dev{};
  const bool mounted = ::stat("/dev/shm", &shm) == 0 && ::stat("/dev", &dev) == 0 &&
                       S_ISDIR(shm.st_mode) && shm.st_dev != dev.st_dev;
  const TempDir memory(mounted ? fs::path("/dev/shm") : tmp_.path());
  if (mounted) bases.push_back(memory.path());
  for (const fs::path& base : bases) {
    SCOPED_TRACE(base);
    fs::create_directories(base / "a" / "b");
    const Fd from = open_directory(base / "a" / "b", O_PATH);
    FlushQueue q = queue(4);
    const Watching watching;
    FlushBatch batch(q, -1);
    ASSERT_TRUE(batch.climb(from.get()));
    ASSERT_TRUE(batch.finish());
    auto expected = kov_test::up_to_file_system_root(base / "a");
    ASSERT_FALSE(expected.empty());
    if (base == memory.path()) {
      EXPECT_EQ(expected.back(), identity_of("/dev/shm"));
    }
    // With io_uring the flushes end in any order.
    if (GetParam()) {
      std::sort(expected.begin(), expected.end());
      std::sort(seen.directories.begin(), seen.directories.end());
    }
    EXPECT_EQ(seen.directories, expected);
  }
  if (!mounted) GTEST_SKIP() << "no second file system at /dev/shm: only the climb to / was seen";
}

// A mount point whose parent lies on another file system and has another
// inode number, so that only the device can end a climb from it.
std::optional<fs::path> mount_point_below_another_inode() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string field, point;
    for (int i = 0; i < 4; ++i) fields >> field;
    fields >> point;
    // Escaped names (a space as \040) are not worth decoding here.
    if (point == "/" || point.find('\\') != std::string::npos) continue;
    struct stat here{}, above{};
    if (::stat(point.c_str(), &here) != 0 || ::stat((point + "/..").c_str(), &above) != 0) continue;
    if (here.st_dev != above.st_dev && here.st_ino != above.st_ino) return fs::path(point);
  }
  return std::nullopt;
}

TEST_P(Batch, ClimbFromTheRootOfAMountedFileSystemFlushesNothingAbove) {
  const auto root = mount_point_below_another_inode();
  if (!root) GTEST_SKIP() << "no mount point here sits on a directory with another inode number";
  SCOPED_TRACE(*root);
  const Fd from = open_directory(*root, O_PATH);
  ASSERT_TRUE(from.valid());
  FlushQueue q = queue(4);
  const Watching watching;
  FlushBatch batch(q, -1);
  ASSERT_TRUE(batch.climb(from.get()));
  ASSERT_TRUE(batch.finish());
  EXPECT_EQ(seen.directories, std::vector<Identity>{});
}

int failing_parent_open(int) { return ESTALE; }
int full_parent_open(int) { return ENOSPC; }

// The first failure, in a flush, in the climb or in a file system flushed
// whole, is what every later call and finish return, however they would
// fail themselves, and nothing new is flushed after it.
TEST_P(Batch, TheFirstFailureIsWhatEveryLaterCallAndFinishReturn) {
  for (const char* name : {"d1", "d2", "d3"}) fs::create_directory(tmp_ / name);
  struct Case {
    const char* name;
    std::function<kov_core::Result<void>(FlushBatch&, int)> fail;
    const char* error;
  };
  const Case cases[] = {
      {"a flush",
       [&](FlushBatch& batch, int top) {
         seen.failing = identity_of(tmp_ / "d1");
         seen.error = EIO;
         return batch.flush_at(top, "d1");
       },
       "I/O error: Input/output error (os error 5)"},
      {"the climb",
       [](FlushBatch& batch, int top) {
         test_hooks::opening_parent = failing_parent_open;
         const Fd from(::openat(top, "d1", O_PATH | O_DIRECTORY | O_CLOEXEC));
         auto climbed = batch.climb(from.get());
         test_hooks::opening_parent = nullptr;
         return climbed;
       },
       "I/O error: Stale file handle (os error 116)"},
      {"a file system flushed whole",
       [&](FlushBatch& batch, int top) -> kov_core::Result<void> {
         seen.refused = {identity_of(tmp_ / "d1")};
         seen.whole_error = EROFS;
         KOV_TRY(batch.flush_at(top, "d1"));
         return batch.finish();
       },
       "I/O error: Read-only file system (os error 30)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fd top = open_directory(tmp_.path());
    FlushQueue q = queue(4);
    const Watching watching;
    FlushBatch batch(q, -1);
    // A directory flushed first is kept to flush its file system with, so
    // that relieve would have one to give up.
    ASSERT_TRUE(batch.flush_at(top.get(), "d3"));
    // Known at once, or by finish at the latest.
    const auto failed = c.fail(batch, top.get());
    if (!failed) {
      EXPECT_EQ(failed.error().display(), c.error);
    }
    EXPECT_KOV_ERROR(batch.finish(), ErrorKind::Io, c.error);
    // Everything after it would fail otherwise.
    seen.failing = identity_of(tmp_ / "d2");
    seen.error = ENOSPC;
    seen.whole_error = ENOSPC;
    test_hooks::opening_parent = full_parent_open;
    const std::vector<Identity> whole_before = seen.whole;
    EXPECT_KOV_ERROR(batch.flush_at(top.get(), "d2"), ErrorKind::Io, c.error);
    EXPECT_KOV_ERROR(batch.climb(top.get()), ErrorKind::Io, c.error);
    EXPECT_KOV_ERROR(batch.relieve(), ErrorKind::Io, c.error);
    EXPECT_KOV_ERROR(batch.finish(), ErrorKind::Io, c.error);
    EXPECT_KOV_ERROR(batch.finish(), ErrorKind::Io, c.error);
    test_hooks::opening_parent = nullptr;
    // A flush already in flight may end meanwhile (io_uring reports it then).
    EXPECT_EQ(std::count(seen.directories.begin(), seen.directories.end(), seen.failing), 0);
    EXPECT_EQ(seen.whole, whole_before);
  }
}

TEST_P(Batch, TheDestructorWaitsForEveryFlushInFlight) {
  FlushQueue q = queue(8);
  const Fd top = open_directory(tmp_.path());
  {
    FlushBatch batch(q, -1);
    for (int i = 0; i < 6; ++i) {
      const std::string name = "d" + std::to_string(i);
      fs::create_directory(tmp_ / name);
      ASSERT_TRUE(batch.flush_at(top.get(), name.c_str()));
    }
    EXPECT_GT(q.in_flight(), 0U);
  }
  EXPECT_EQ(q.in_flight(), 0U);
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A relief for opens elsewhere: each true frees a descriptor, even where a
// completion's directory is kept to flush its file system with.
TEST_P(Batch, ReliefFreesADescriptorEachTimeItSaysSo) {
  fs::create_directory(tmp_ / "d1");
  fs::create_directory(tmp_ / "d2");
  const Fd top = open_directory(tmp_.path());
  FlushQueue q = queue(4);
  FlushBatch batch(q, -1);
  const std::size_t idle = open_descriptors();
  ASSERT_TRUE(batch.flush_at(top.get(), "d1"));
  ASSERT_TRUE(batch.flush_at(top.get(), "d2"));
  EXPECT_EQ(open_descriptors(), idle + 2);
  for (std::size_t held = 2; held > 0; --held) {
    SCOPED_TRACE(held);
    auto relieved = batch.relieve();
    ASSERT_TRUE(relieved) << relieved.error().display();
    EXPECT_TRUE(*relieved);
    EXPECT_EQ(open_descriptors(), idle + held - 1);
  }
  auto relieved = batch.relieve();
  ASSERT_TRUE(relieved) << relieved.error().display();
  EXPECT_FALSE(*relieved);
  EXPECT_TRUE(batch.finish());
}

}  // namespace
