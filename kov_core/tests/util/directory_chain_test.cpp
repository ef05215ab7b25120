#include "util/directory_chain.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kov_core/fd.hpp"
#include "support/archive_bytes.hpp"
#include "support/expect_error.hpp"
#include "util/test_hooks.hpp"

namespace {

using kov_core::ErrorKind;
using kov_core::Result;
using kov_core::util::DirectoryChain;
using kov_core::util::Fd;
using kov_test::TempDir;
namespace fs = std::filesystem;
namespace test_hooks = kov_core::util::test_hooks;

using Identity = std::pair<dev_t, ino_t>;

Identity identity_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

Identity identity_of(const DirectoryChain& chain) { return {chain.device(), chain.inode()}; }

Fd open_directory(const fs::path& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Counts the opens of a parent through "..", for its lifetime.
int parent_opens = 0;
class CountingParentOpens {
 public:
  CountingParentOpens() {
    parent_opens = 0;
    test_hooks::opening_parent = [](int) {
      ++parent_opens;
      return 0;
    };
  }
  CountingParentOpens(const CountingParentOpens&) = delete;
  CountingParentOpens& operator=(const CountingParentOpens&) = delete;
  ~CountingParentOpens() { test_hooks::opening_parent = nullptr; }
};

// Runs `body` in a child process that holds descriptors 0-2 alone, under a
// limit of `limit` descriptors. The body answers nullptr, or what went wrong
// (printed on the child's standard error); true when it answered nullptr.
bool holds_with_descriptors(rlim_t limit, const std::function<const char*()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::close_range(3, ~0U, 0);
    const struct rlimit low{limit, limit};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(2);
    const char* failure = body();
    if (failure != nullptr) std::fprintf(stderr, "%s\n", failure);
    ::_exit(failure == nullptr ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "a" / "b" / "c");
    kov_test::write_file(tmp_ / "f", kov_test::text_bytes("file"));
    fs::create_directory_symlink("a", tmp_ / "l");
  }
  // A chain at the test's directory.
  DirectoryChain at_top(int access, std::size_t window) {
    DirectoryChain chain(access, window);
    EXPECT_TRUE(chain.reset(open_directory(tmp_.path())));
    return chain;
  }

  TempDir tmp_;
};

TEST_F(Chain, DownOpensOneDirectoryByItsNameAndNeverALink) {
  struct Case {
    std::string name;
    int access;
    ErrorKind kind;
    const char* error;
  };
  const char* const not_one = "invalid input: not a single path component";
  const Case cases[] = {
      {"l", O_RDONLY, ErrorKind::Io, "I/O error: Not a directory (os error 20)"},
      {"l", O_PATH, ErrorKind::Io, "I/O error: Not a directory (os error 20)"},
      {"f", O_PATH, ErrorKind::Io, "I/O error: Not a directory (os error 20)"},
      {"missing", O_RDONLY, ErrorKind::Io, "I/O error: No such file or directory (os error 2)"},
      {std::string("a\0b", 3), O_PATH, ErrorKind::InvalidInput, "invalid input: path contains NUL"},
      {"..", O_PATH, ErrorKind::InvalidInput, not_one},
      {".", O_PATH, ErrorKind::InvalidInput, not_one},
      {"", O_PATH, ErrorKind::InvalidInput, not_one},
      {"a/b", O_PATH, ErrorKind::InvalidInput, not_one},
      {"/tmp", O_PATH, ErrorKind::InvalidInput, not_one},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirectoryChain chain = at_top(c.access, DirectoryChain::MAX_OPEN);
    const int top = chain.fd();
    EXPECT_KOV_ERROR(chain.down(c.name), c.kind, c.error);
    // Left where it was.
    EXPECT_EQ(chain.depth(), 0U);
    EXPECT_EQ(chain.fd(), top);
    EXPECT_EQ(identity_of(chain), identity_of(tmp_.path()));
  }
  DirectoryChain chain = at_top(O_PATH, DirectoryChain::MAX_OPEN);
  ASSERT_TRUE(chain.down("a"));
  ASSERT_TRUE(chain.down("b"));
  EXPECT_EQ(chain.depth(), 2U);
  EXPECT_EQ(chain.name(1), "a");
  EXPECT_EQ(chain.name(2), "b");
  EXPECT_EQ(identity_of(chain), identity_of(tmp_ / "a" / "b"));
}

// Above the window, the way up opens ".." and must meet the directory of the
// way down; inside it, the level held is the one met.
TEST_F(Chain, UpReopensOnlyPastTheWindowAndRefusesADirectoryMovedMeanwhile) {
  struct Case {
    std::size_t window;
    int parent_opens;
    bool climbs;  // after b is moved out of a
  };
  for (const Case c : {Case{1, 1, false}, Case{3, 0, true}}) {
    SCOPED_TRACE(c.window);
    fs::remove_all(tmp_ / "moved");
    fs::create_directories(tmp_ / "a" / "b" / "c");
    DirectoryChain chain = at_top(O_PATH, c.window);
    ASSERT_TRUE(chain.down("a"));
    const Identity a = identity_of(chain);
    ASSERT_TRUE(chain.down("b"));
    const Identity b = identity_of(chain);
    ASSERT_TRUE(chain.down("c"));
    {
      const CountingParentOpens counting;
      auto up = chain.up();
      ASSERT_TRUE(up) << up.error().display();
      EXPECT_TRUE(*up);
      EXPECT_EQ(parent_opens, c.parent_opens);
    }
    EXPECT_EQ(chain.depth(), 2U);
    EXPECT_EQ(identity_of(chain), b);
    fs::rename(tmp_ / "a" / "b", tmp_ / "moved");
    auto up = chain.up();
    ASSERT_TRUE(up) << up.error().display();
    EXPECT_EQ(*up, c.climbs);
    EXPECT_EQ(chain.depth(), c.climbs ? 1U : 2U);
    EXPECT_EQ(identity_of(chain), c.climbs ? a : b);
  }
}

TEST_F(Chain, AnEmptyChainAndTheRootHaveNothingAbove) {
  DirectoryChain chain;
  EXPECT_TRUE(chain.empty());
  EXPECT_EQ(chain.fd(), -1);
  EXPECT_EQ(chain.depth(), 0U);
  EXPECT_EQ(identity_of(chain), Identity(0, 0));
  const char* const nothing_above = "I/O error: no directory above the chain's root";
  EXPECT_KOV_ERROR(chain.up(), ErrorKind::Io, nothing_above);
  EXPECT_KOV_ERROR(chain.down("a"), ErrorKind::Io, "I/O error: Bad file descriptor (os error 9)");
  ASSERT_TRUE(chain.reset(open_directory(tmp_.path())));
  EXPECT_KOV_ERROR(chain.up(), ErrorKind::Io, nothing_above);
  EXPECT_EQ(chain.depth(), 0U);
  ASSERT_TRUE(chain.down("a"));
  EXPECT_EQ(chain.name(0), "");
  EXPECT_EQ(chain.name(2), "");
  chain.close();
  EXPECT_TRUE(chain.empty());
  EXPECT_EQ(chain.fd(), -1);
}

TEST_F(Chain, MoveToKeepsTheSharedLevelsAndStopsWhereTheWayDownIsRefused) {
  fs::create_directories(tmp_ / "a" / "x");
  DirectoryChain chain = at_top(O_PATH, 1);
  const std::vector<std::string_view> abc{"a", "b", "c"};
  auto moved = chain.move_to(abc, [](std::size_t) { return true; });
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_TRUE(*moved);
  EXPECT_EQ(identity_of(chain), identity_of(tmp_ / "a" / "b" / "c"));
  // From a/b/c to a/x: two levels up, one down.
  const std::vector<std::string_view> ax{"a", "x"};
  std::vector<std::size_t> accepted;
  {
    const CountingParentOpens counting;
    moved = chain.move_to(ax, [&](std::size_t level) {
      accepted.push_back(level);
      return true;
    });
    EXPECT_EQ(parent_opens, 2);
  }
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_TRUE(*moved);
  EXPECT_EQ(accepted, std::vector<std::size_t>{2});
  EXPECT_EQ(chain.depth(), 2U);
  EXPECT_EQ(identity_of(chain), identity_of(tmp_ / "a" / "x"));
  // A refusal stops the way down at the level refused.
  moved = chain.move_to(abc, [](std::size_t level) { return level < 2; });
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_FALSE(*moved);
  EXPECT_EQ(identity_of(chain), identity_of(tmp_ / "a" / "b"));
  // A level moved away meanwhile is not climbed back into.
  fs::rename(tmp_ / "a" / "b", tmp_ / "b2");
  moved = chain.move_to(ax, [](std::size_t) { return true; });
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_FALSE(*moved);
  EXPECT_EQ(identity_of(chain), identity_of(tmp_ / "b2"));
}

// Deeper than the descriptors allow: the window gives up its shallower half
// each time they run out, and every level met on the way back up is the one
// met on the way down.
TEST_F(Chain, OutOfDescriptorsTheWindowHalvesAndTheWalkMeetsTheSameDirectories) {
  constexpr int LEVELS = 100;
  std::vector<Identity> expected{identity_of(tmp_.path())};
  fs::path deep = tmp_.path();
  for (int i = 0; i < LEVELS; ++i) {
    deep /= "d";
    fs::create_directory(deep);
    expected.push_back(identity_of(deep));
  }
  const auto walk = [&]() -> const char* {
    DirectoryChain chain(O_RDONLY, DirectoryChain::MAX_OPEN);
    if (!chain.reset(open_directory(tmp_.path()))) return "no top";
    for (int i = 1; i <= LEVELS; ++i) {
      if (!chain.down("d")) return "down failed";
      if (identity_of(chain) != expected[i]) return "another directory on the way down";
    }
    for (int i = LEVELS - 1; i >= 0; --i) {
      auto up = chain.up();
      if (!up || !*up) return "up failed";
      if (identity_of(chain) != expected[i]) return "another directory on the way up";
    }
    return nullptr;
  };
  // More levels than descriptors, yet more than the chain's own needs.
  EXPECT_TRUE(holds_with_descriptors(16, walk));
}

// Fills every free descriptor; answers them.
std::vector<Fd> exhaust_descriptors() {
  std::vector<Fd> spare;
  for (;;) {
    Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return spare;
    spare.push_back(std::move(fd));
  }
}

// The chain gives up its own levels first; only when it has none left to
// give is the relief asked, and what the relief answers is what the open
// answers.
TEST_F(Chain, TheReliefIsAskedOnlyOnceTheChainHasNothingToGive) {
  const auto run = [&]() -> const char* {
    int asked = 0;
    std::vector<Fd> spare;  // what the relief may free
    DirectoryChain chain(O_PATH, DirectoryChain::MAX_OPEN);
    chain.set_relief([&]() -> Result<bool> {
      ++asked;
      if (spare.empty()) return false;
      spare.pop_back();
      return true;
    });
    if (!chain.reset(open_directory(tmp_.path())) || !chain.down("a") || !chain.down("b"))
      return "no chain";
    // Three levels hold one each: the chain frees its shallower ones itself.
    const std::vector<Fd> full = exhaust_descriptors();
    if (!chain.down("c") || asked != 0) return "the relief was asked while levels could give";
    // The deepest alone holds one now: the way up needs the relief.
    std::vector<Fd> more = exhaust_descriptors();
    if (more.empty()) return "nothing freed";
    spare.push_back(std::move(more.back()));
    more.pop_back();
    auto up = chain.up();
    if (!up || !*up || asked != 1) return "the way up did not ask the relief";
    // A relief with nothing to give: the open's own failure.
    const std::vector<Fd> rest = exhaust_descriptors();
    auto refused = chain.down("c");
    if (refused || asked != 2 ||
        refused.error().display() != "I/O error: Too many open files (os error 24)")
      return "a relief with nothing to give did not end in EMFILE";
    // A relief that fails: its error, as it is.
    chain.set_relief(
        []() -> Result<bool> { return std::unexpected(kov_core::Error::io("no relief")); });
    auto failed = chain.down("c");
    if (failed || failed.error().display() != "I/O error: no relief")
      return "the relief's failure did not end the open";
    return nullptr;
  };
  EXPECT_TRUE(holds_with_descriptors(32, run));
}

}  // namespace
