/*
 * Tests the destination sandbox. This covers splitting an extraction path into ordinary
 * components, opening the destination Root, and creating files through a temporary name that
 * commit moves into place, with or without overwrite. It also covers the walk that refuses links
 * and non-directories, creating symbolic links, opening existing files, and the DirectoryTree of
 * planned directories that missing_directories and sync walk. Every test uses a fresh TempDir and
 * checks results on disk with the plain helpers below, independently of the code under test. A
 * test hook fires whenever a walk leaves a directory, so a directory can be moved mid-walk.
 */
#include "secure_fs/secure_fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/archive_bytes.hpp"
#include "support/expect_error.hpp"
#include "support/flush_hook.hpp"
#include "support/without_dac_override.hpp"
#include "util/flush_queue.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using kov_core::ErrorKind;
using kov_core::error::os_error_text;
using kov_core::secure_fs::components;
using kov_core::secure_fs::platform::link_then_unlink;
using kov_core::secure_fs::platform::PendingFile;
using kov_core::secure_fs::platform::Placed;
using kov_core::secure_fs::platform::Root;
using kov_core::util::Fd;
using kov_core::util::FlushQueue;
using kov_test::TempDir;

// Builds the expected Io text from the system's own message for the number, so tests do not
// hard-code platform message strings.
std::string os_error(int error_number) { return "I/O error: " + os_error_text(error_number); }

// ASSERT_TRUE in a void helper only returns from the helper. The calling test carries on after a
// failed write, with the failure recorded.
void put(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// Reads the whole file as bytes. A missing file yields an empty string because the stream is in a
// failed state.
std::string content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Expects one write to take all of the text; a short write counts as a failure.
void write_all(const PendingFile& file, const std::string& text) {
  ASSERT_EQ(::write(file.fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Only the file names are kept. Comparing these sets proves that no temporary file or stray entry
// was left behind.
std::set<std::string> names(const fs::path& directory) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(directory))
    out.insert(entry.path().filename().string());
  return out;
}

// Turns a failed open into an exception carrying the display text, so a test can hold a Root
// directly.
Root open_root(const fs::path& destination) {
  auto root = Root::open(destination);
  if (!root) throw std::runtime_error(root.error().display());
  return std::move(*root);
}

// Uses lstat so that a link reports its own mode rather than its target's. Returns 0 when the path
// is missing. The mask keeps the permission, setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& path) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// umask can only be read by setting it, so the old mask is put back at once. With a mask of 022,
// the expected directory mode 0777 & ~022 is 0755.
mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// ---- components ----

TEST(Components, OrdinaryComponentsInOrder) {
  struct Case {
    std::string path;
    std::vector<std::string_view> expected;
  };
  const Case cases[] = {
      {"a//b/", {"a", "b"}}, {"a/./b", {"a", "b"}},     {"a/.", {"a"}},
      {"a", {"a"}},          {".a/..b", {".a", "..b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto parts = components(c.path);
    ASSERT_TRUE(parts.has_value()) << parts.error().display();
    EXPECT_EQ(*parts, c.expected);
  }
}

// A leading "." or "/", any "..", and a path made only of slashes are refused with the path in the
// message. Bytes that are not valid UTF-8 show as the replacement character. An empty path has its
// own message.
TEST(Components, RefusesWhatIsNotOrdinary) {
  struct Case {
    std::string path;
    const char* text;
  };
  const Case cases[] = {
      {"./a", "invalid input: unsafe extraction path: ./a"},
      {"/a", "invalid input: unsafe extraction path: /a"},
      {"a/../b", "invalid input: unsafe extraction path: a/../b"},
      {"..", "invalid input: unsafe extraction path: .."},
      {".", "invalid input: unsafe extraction path: ."},
      {"a/\xFF/..", "invalid input: unsafe extraction path: a/\xEF\xBF\xBD/.."},
      {"", "invalid input: empty extraction path"},
      {"//", "invalid input: unsafe extraction path: //"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_KOV_ERROR(components(c.path), ErrorKind::InvalidInput, c.text);
  }
}

// ---- Root::open ----

TEST(RootOpen, CreatesTheDestinationAndItsMissingParents) {
  const TempDir tmp;
  const Root root = open_root(tmp / "x/y/dest");
  EXPECT_TRUE(fs::is_directory(tmp / "x/y/dest"));
  // Missing parents get 0777 filtered by the process umask, just as mkdir would give them.
  EXPECT_EQ(mode_of(tmp / "x"), 0777 & ~current_umask());
}

TEST(RootOpen, LeavesAnExistingDirectoryAsItIs) {
  const TempDir tmp;
  fs::create_directory(tmp / "dest");
  ::chmod((tmp / "dest").c_str(), 0701);
  put(tmp / "dest/keep", "old");
  const Root root = open_root(tmp / "dest");
  // An existing destination keeps both its mode and its contents.
  EXPECT_EQ(mode_of(tmp / "dest"), 0701U);
  EXPECT_EQ(names(tmp / "dest"), std::set<std::string>{"keep"});
}

TEST(RootOpen, RefusesALinkAsDestinationAndANul) {
  const TempDir tmp;
  fs::create_directory(tmp / "real");
  fs::create_directory_symlink("real", tmp / "link");
  // O_NOFOLLOW with O_DIRECTORY: a link is not a directory, however it is
  // spelled (the kernel follows "link/" and "link/.").
  for (const char* spelling : {"link", "link/", "link/.", "link/./", "link//", "link/./."}) {
    SCOPED_TRACE(spelling);
    EXPECT_KOV_ERROR(Root::open(tmp / spelling), ErrorKind::Io, os_error(ENOTDIR));
  }
  // Only a link is refused. A trailing "." after a real directory still opens it.
  EXPECT_TRUE(Root::open(tmp / "real/.").has_value());
  // Nothing is made for a destination with a NUL, not even the part before it.
  EXPECT_KOV_ERROR(Root::open(tmp.path() / "new\0tail"s), ErrorKind::InvalidInput,
                   "invalid input: destination contains NUL");
  // Only the two entries made above remain: nothing was created for the name with a NUL, not even
  // "new".
  EXPECT_EQ(names(tmp.path()), (std::set<std::string>{"link", "real"}));
}

// ---- create_file and commit ----

enum class Existing { Nothing, File, Directory, DanglingLink, LinkToFile, HardLinkedFile };

// Puts `kind` under dest/x; a link's target and a second hard link live outside dest.
void make_existing(const TempDir& tmp, Existing kind) {
  // "outside" sits beside dest, so "../outside" resolves out of the destination. "../missing"
  // never exists, which keeps that link dangling.
  const fs::path target = tmp / "dest/x";
  switch (kind) {
    case Existing::Nothing:
      break;
    case Existing::File:
      put(target, "old");
      break;
    case Existing::Directory:
      fs::create_directory(target);
      put(target / "inner", "old");
      break;
    case Existing::DanglingLink:
      fs::create_symlink("../missing", target);
      break;
    case Existing::LinkToFile:
      put(tmp / "outside", "old");
      fs::create_symlink("../outside", target);
      break;
    case Existing::HardLinkedFile:
      put(tmp / "outside", "old");
      fs::create_hard_link(tmp / "outside", target);
      break;
  }
}

// What the existing node looks like when it was left alone.
void expect_untouched(const TempDir& tmp, Existing kind) {
  // The checks go through the link itself (symlink_status, read_symlink), so a dangling link still
  // counts as present.
  const fs::path target = tmp / "dest/x";
  switch (kind) {
    case Existing::Nothing:
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
      break;
    case Existing::File:
      EXPECT_EQ(content(target), "old");
      break;
    case Existing::Directory:
      EXPECT_EQ(names(target), std::set<std::string>{"inner"});
      break;
    case Existing::DanglingLink:
      EXPECT_EQ(fs::read_symlink(target), "../missing");
      break;
    case Existing::LinkToFile:
      EXPECT_EQ(fs::read_symlink(target), "../outside");
      EXPECT_EQ(content(tmp / "outside"), "old");
      break;
    case Existing::HardLinkedFile:
      EXPECT_EQ(content(target), "old");
      EXPECT_EQ(content(tmp / "outside"), "old");
      break;
  }
}

// Without overwrite, any existing node, even a dangling link, makes create_file fail. With
// overwrite, create_file succeeds and commit decides: only a regular file, hard-linked or not, is
// replaced, while a directory or a link is refused at commit and left as it was.
TEST(CreateFile, CommitOverEveryKindOfExistingNode) {
  enum class Outcome { Committed, CreateRefused, CommitRefused };
  struct Case {
    const char* name;
    Existing existing;
    bool overwrite;
    Outcome outcome;
  };
  const char* const exists = "invalid input: extraction target already exists: x";
  const char* const not_regular = "invalid input: overwrite target is not a regular file";
  const Case cases[] = {
      {"new name", Existing::Nothing, false, Outcome::Committed},
      {"file", Existing::File, false, Outcome::CreateRefused},
      {"directory", Existing::Directory, false, Outcome::CreateRefused},
      {"dangling link", Existing::DanglingLink, false, Outcome::CreateRefused},
      {"link to a file", Existing::LinkToFile, false, Outcome::CreateRefused},
      {"hard-linked file", Existing::HardLinkedFile, false, Outcome::CreateRefused},
      {"new name, overwrite", Existing::Nothing, true, Outcome::Committed},
      {"file, overwrite", Existing::File, true, Outcome::Committed},
      {"directory, overwrite", Existing::Directory, true, Outcome::CommitRefused},
      {"dangling link, overwrite", Existing::DanglingLink, true, Outcome::CommitRefused},
      {"link to a file, overwrite", Existing::LinkToFile, true, Outcome::CommitRefused},
      {"hard-linked file, overwrite", Existing::HardLinkedFile, true, Outcome::Committed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir tmp;
    Root root = open_root(tmp / "dest");
    make_existing(tmp, c.existing);
    // The pending file is written under a temporary name beside x, and x itself is only taken at
    // commit.
    auto pending = root.create_file("x", c.overwrite);
    if (c.outcome == Outcome::CreateRefused) {
      EXPECT_KOV_ERROR(pending, ErrorKind::InvalidInput, exists);
    } else {
      ASSERT_TRUE(pending.has_value()) << pending.error().display();
      write_all(*pending, "new");
      // commit consumes the pending file, so it is called on an rvalue.
      auto committed = std::move(*pending).commit();
      if (c.outcome == Outcome::CommitRefused) {
        EXPECT_KOV_ERROR(committed, ErrorKind::InvalidInput, not_regular);
      } else {
        ASSERT_TRUE(committed.has_value()) << committed.error().display();
        EXPECT_EQ(content(tmp / "dest/x"), "new");
        // Only the name is replaced: another link keeps the old content.
        if (c.existing == Existing::HardLinkedFile) {
          // The name is swapped rather than the file written in place, so the other hard link
          // still sees "old".
          EXPECT_EQ(content(tmp / "outside"), "old");
        }
      }
    }
    // A refusal at either step must leave the node made by make_existing exactly as it was.
    if (c.outcome != Outcome::Committed) expect_untouched(tmp, c.existing);
    // In every case exactly one entry, x, is left: the temporary file is gone whether the commit
    // succeeded or was refused.
    EXPECT_EQ(names(tmp / "dest"), std::set<std::string>{"x"}) << "a temporary file was left";
  }
}

// The node appears after create_file has checked the name. Commit still fails with EEXIST, so the
// no-replace rule also holds at the move itself, not only at creation.
TEST(CreateFile, CommitWithoutOverwriteNeverReplacesANodeThatAppeared) {
  for (const Existing kind : {Existing::File, Existing::Directory, Existing::DanglingLink}) {
    // The enum is traced by its number: 1 is File, 2 is Directory, 3 is DanglingLink.
    SCOPED_TRACE(static_cast<int>(kind));
    const TempDir tmp;
    Root root = open_root(tmp / "dest");
    auto pending = root.create_file("x", false);
    ASSERT_TRUE(pending.has_value());
    write_all(*pending, "new");
    make_existing(tmp, kind);
    EXPECT_KOV_ERROR(std::move(*pending).commit(), ErrorKind::Io, os_error(EEXIST));
    expect_untouched(tmp, kind);
    EXPECT_EQ(names(tmp / "dest"), std::set<std::string>{"x"});
  }
}

// The move for file systems without RENAME_NOREPLACE.
TEST(CreateFile, LinkThenUnlinkNeverReplaces) {
  const TempDir tmp;
  put(tmp / "temp", "new");
  put(tmp / "taken", "old");
  const Fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // An existing target fails with EEXIST and is left with its old content.
  EXPECT_KOV_ERROR(link_then_unlink(dir.get(), "temp", "taken"), ErrorKind::Io, os_error(EEXIST));
  EXPECT_EQ(content(tmp / "taken"), "old");
  // On a free name, the file is linked under the new name and the old name is removed, which
  // reports the Moved outcome.
  const auto placed = link_then_unlink(dir.get(), "temp", "free");
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(placed->how, Placed::How::Moved);
  EXPECT_EQ(content(tmp / "free"), "new");
  EXPECT_EQ(names(tmp.path()), (std::set<std::string>{"free", "taken"}));
}

// 45 is the 13-character prefix ".kov-partial-" plus 32 lowercase hex digits. The file is created
// with 0600 filtered by the umask.
TEST(CreateFile, TemporaryNameIsFortyFiveCharactersOfPrefixAndHex) {
  const TempDir tmp;
  Root root = open_root(tmp / "dest");
  auto pending = root.create_file("x", false);
  ASSERT_TRUE(pending.has_value());
  const std::set<std::string> present = names(tmp / "dest");
  ASSERT_EQ(present.size(), 1U);
  const std::string& name = *present.begin();
  EXPECT_EQ(name.size(), 45U);
  EXPECT_TRUE(name.starts_with(".kov-partial-")) << name;
  // The search starts at 13, just past the prefix, so only the hex part is checked.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 13), std::string::npos) << name;
  EXPECT_EQ(mode_of(tmp / "dest" / name), 0600 & ~current_umask());
}

// Destroying a pending file removes its temporary. Move-assigning over one removes the target's
// temporary and takes over the other file and its intended name. So after commit only c exists,
// holding "kept", and b is never created.
TEST(CreateFile, ReleasedPendingFilesLeaveNothing) {
  const TempDir tmp;
  Root root = open_root(tmp / "dest");
  {
    auto pending = root.create_file("a", false);
    ASSERT_TRUE(pending.has_value());
    write_all(*pending, "lost");
  }
  EXPECT_TRUE(names(tmp / "dest").empty());
  // Assigning over a pending file releases it; the assigned one lives on.
  auto first = root.create_file("b", false);
  auto second = root.create_file("c", false);
  ASSERT_TRUE(first.has_value() && second.has_value());
  write_all(*second, "kept");
  *first = std::move(*second);
  // Only c's temporary file remains; b's was removed by the assignment.
  EXPECT_EQ(names(tmp / "dest").size(), 1U);
  ASSERT_TRUE(std::move(*first).commit().has_value());
  EXPECT_EQ(names(tmp / "dest"), std::set<std::string>{"c"});
  EXPECT_EQ(content(tmp / "dest/c"), "kept");
}

TEST(CreateFile, SetModeKeepsOnlyThePermissionBits) {
  const TempDir tmp;
  Root root = open_root(tmp / "dest");
  auto pending = root.create_file("x", false);
  ASSERT_TRUE(pending.has_value());
  ASSERT_TRUE(pending->set_mode(04755).has_value());
  ASSERT_TRUE(std::move(*pending).commit().has_value());
  // The setuid bit of 04755 is dropped. The umask is not applied to an explicit mode, so the
  // result is exactly 0755.
  EXPECT_EQ(mode_of(tmp / "dest/x"), 0755U);
}

// A caller may flush the descriptor itself through a FlushQueue, then call mark_flushed before
// committing. A completion error of 0 means the flush succeeded.
TEST(CreateFile, CommitAfterTheCallersOwnFlush) {
  const TempDir tmp;
  Root root = open_root(tmp / "dest");
  auto pending = root.create_file("x", false);
  ASSERT_TRUE(pending.has_value());
  write_all(*pending, "new");
  FlushQueue queue = FlushQueue::create(4);
  ASSERT_TRUE(queue.submit(pending->fd(), 1).has_value());
  auto completion = queue.wait_one();
  ASSERT_TRUE(completion.has_value() && completion->error == 0);
  pending->mark_flushed();
  ASSERT_TRUE(std::move(*pending).commit().has_value());
  EXPECT_EQ(content(tmp / "dest/x"), "new");
}

// ---- the walk ----

TEST(Walk, NeverEntersALinkOrANonDirectory) {
  // A link or a regular file used as an intermediate component gives ENOTDIR for all four
  // operations. The link's target stays empty and nothing new appears in dest, so no "sub" was
  // made anywhere.
  const TempDir tmp;
  fs::create_directory(tmp / "outside");
  Root root = open_root(tmp / "dest");
  fs::create_directory_symlink("../outside", tmp / "dest/link");
  put(tmp / "dest/file", "old");
  for (const char* parent : {"link", "file"}) {
    SCOPED_TRACE(parent);
    const std::string error = os_error(ENOTDIR);
    const fs::path below = fs::path(parent) / "sub/x";
    EXPECT_KOV_ERROR(root.create_file(below, true), ErrorKind::Io, error);
    EXPECT_KOV_ERROR(root.create_symlink(below, "t"), ErrorKind::Io, error);
    EXPECT_KOV_ERROR(root.ensure_directory(below), ErrorKind::Io, error);
    EXPECT_KOV_ERROR(root.open_existing_file(below), ErrorKind::Io, error);
  }
  EXPECT_TRUE(names(tmp / "outside").empty());
  EXPECT_EQ(names(tmp / "dest"), (std::set<std::string>{"file", "link"}));
}

// These checks run before anything on disk is touched, which is why dest stays empty. A NUL in a
// path or in a link target has its own message.
TEST(Walk, RefusalsOfPathsAndNames) {
  const TempDir tmp;
  Root root = open_root(tmp / "dest");
  EXPECT_KOV_ERROR(root.create_file("a/../b", false), ErrorKind::InvalidInput,
                   "invalid input: unsafe extraction path: a/../b");
  EXPECT_KOV_ERROR(root.ensure_directory(""), ErrorKind::InvalidInput,
                   "invalid input: empty extraction path");
  EXPECT_KOV_ERROR(root.create_file("a\0b"s, false), ErrorKind::InvalidInput,
                   "invalid input: path contains NUL");
  EXPECT_KOV_ERROR(root.create_symlink("l", "t\0u"s), ErrorKind::InvalidInput,
                   "invalid input: symbolic link target contains NUL");
  EXPECT_TRUE(names(tmp / "dest").empty());
}

TEST(Walk, EnsureDirectoryMakesMissingOnesAndKeepsExistingModes) {
  const TempDir tmp;
  Root root = open_root(tmp / "dest");
  fs::create_directory(tmp / "dest/a");
  ::chmod((tmp / "dest/a").c_str(), 0700);
  // A second call over directories that now exist succeeds as well.
  ASSERT_TRUE(root.ensure_directory("a/b/c").has_value());
  ASSERT_TRUE(root.ensure_directory("a/b/c").has_value());
  // The existing a keeps its 0700, while the new b and c get 0755 filtered by the umask.
  EXPECT_EQ(mode_of(tmp / "dest/a"), 0700U);
  EXPECT_EQ(mode_of(tmp / "dest/a/b/c"), 0755 & ~current_umask());
}

// ---- symbolic links and existing files ----

TEST(CreateSymlink, StoresTheTargetAndNeverReplaces) {
  // The missing parent d is made on the way. The target is stored byte for byte, "//" included.
  const TempDir tmp;
  Root root = open_root(tmp / "dest");
  ASSERT_TRUE(root.create_symlink("d/l", "../a//b").has_value());
  EXPECT_EQ(fs::read_symlink(tmp / "dest/d/l").native(), "../a//b");
  for (const Existing kind :
       {Existing::File, Existing::Directory, Existing::DanglingLink, Existing::LinkToFile}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Clears the node left by the previous iteration before the next kind is made.
    fs::remove_all(tmp / "dest/x");
    make_existing(tmp, kind);
    // No existing node of any kind is replaced, not even a dangling link.
    EXPECT_KOV_ERROR(root.create_symlink("x", "t"), ErrorKind::Io, os_error(EEXIST));
    expect_untouched(tmp, kind);
  }
}

// Only a regular file is opened, and it can be read. A fifo is refused by its type as invalid
// input. A directory gives EISDIR, a final link gives ELOOP and a missing parent gives ENOENT;
// none of these creates anything.
TEST(OpenExistingFile, OnlyARegularFile) {
  const TempDir tmp;
  Root root = open_root(tmp / "dest");
  put(tmp / "dest/file", "old");
  fs::create_directory(tmp / "dest/dir");
  ASSERT_EQ(::mkfifo((tmp / "dest/fifo").c_str(), 0600), 0);
  fs::create_symlink("file", tmp / "dest/link");
  auto file = root.open_existing_file("file");
  ASSERT_TRUE(file.has_value());
  char byte = 0;
  EXPECT_EQ(::read(file->get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'o');
  EXPECT_KOV_ERROR(root.open_existing_file("fifo"), ErrorKind::InvalidInput,
                   "invalid input: extraction target is not a regular file: fifo");
  EXPECT_KOV_ERROR(root.open_existing_file("dir"), ErrorKind::Io, os_error(EISDIR));
  EXPECT_KOV_ERROR(root.open_existing_file("link"), ErrorKind::Io, os_error(ELOOP));
  EXPECT_KOV_ERROR(root.open_existing_file("missing/file"), ErrorKind::Io, os_error(ENOENT));
  EXPECT_FALSE(fs::exists(tmp / "dest/missing")) << "nothing is created";
}

// ---- durability of the new names ----

class Syncing : public testing::TestWithParam<bool> {};

// Builds a tree from the pairs, with the bool meaning the path is itself a directory. A refused
// add throws with its display text.
kov_core::secure_fs::DirectoryTree tree_of(const std::vector<std::pair<std::string, bool>>& paths) {
  kov_core::secure_fs::DirectoryTree tree;
  for (const auto& [path, is_directory] : paths) {
    auto added = tree.add(path, is_directory);
    if (!added) throw std::runtime_error(added.error().display());
  }
  return tree;
}

// The paths must outlive the trees made of them.
const std::vector<std::pair<std::string, bool>> PLANNED{
    {"d", true}, {"d/e/f", false}, {"d/e", true}, {"d/l", false}, {"g/h/i/j", false}};

// The tree holds each directory once: directories above the entries, plus entries that are
// directories themselves. A file entry adds no node, so d/e/f, d/l and g/h/i/j give d, d/e, g, g/h
// and g/h/i. Nodes are numbered from 1, a parent of 0 ends the climb, and each parent is numbered
// below its children.
TEST(DirectoryTree, HoldsEachDirectoryAboveTheEntriesOnce) {
  const auto tree = tree_of(PLANNED);
  EXPECT_EQ(tree.size(), 5U);  // d, d/e, g, g/h, g/h/i
  std::vector<kov_core::secure_fs::DirectoryTree::Node> first, children;
  tree.index_children(first, children);
  std::set<std::string> paths;
  for (kov_core::secure_fs::DirectoryTree::Node n = 1; n <= tree.size(); ++n) {
    std::string path(tree.name(n));
    for (auto p = tree.parent(n); p != 0; p = tree.parent(p))
      path = std::string(tree.name(p)) + "/" + path;
    paths.insert(path + (tree.is_entry(n) ? " entry" : ""));
    EXPECT_LT(tree.parent(n), n);
  }
  EXPECT_EQ(paths, (std::set<std::string>{"d entry", "d/e entry", "g", "g/h", "g/h/i"}));
  // The last value in first equals the node count.
  EXPECT_EQ(first.back(), tree.size());
  EXPECT_KOV_ERROR(kov_core::secure_fs::DirectoryTree().add("a/../b", false),
                   ErrorKind::InvalidInput, "invalid input: unsafe extraction path: a/../b");
  // A bound on its size keeps a crafted index from exhausting the memory.
  kov_core::secure_fs::DirectoryTree small(3);
  EXPECT_TRUE(small.add("a/b/c/f", false).has_value());
  EXPECT_TRUE(small.add("a/b/g", false).has_value());
  EXPECT_KOV_ERROR(small.add("a/x/f", false), ErrorKind::InvalidInput,
                   "invalid input: not enough memory to extract more than 3 directories");
}

TEST(DirectoryTree, MissingDirectoriesAreThoseNotThereAndNotEntries) {
  const TempDir tmp;
  Root root = open_root(tmp / "dest");
  const auto tree = tree_of(PLANNED);
  // d and d/e are entries, counted already; g, g/h and g/h/i are not.
  EXPECT_EQ(root.missing_directories(tree), 3U);
  fs::create_directories(tmp / "dest/g/h");
  // With g/h made on disk, only g/h/i is still missing.
  EXPECT_EQ(root.missing_directories(tree), 1U);
  // A link is never entered: what lies behind it does not count as present.
  fs::remove_all(tmp / "dest/g");
  fs::create_directories(tmp / "elsewhere/h/i");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "dest/g");
  // A link at g is never entered, yet it is not reported missing. Both g and everything below it
  // count as present.
  EXPECT_EQ(root.missing_directories(tree), 0U)
      << "a link counts as present: the extraction fails there";
}

// 20000 nested d components build a chain of 20000 nodes. Counting, creating the file with all its
// parents, and syncing must all succeed at this depth.
TEST(DirectoryTree, ADeepPathCostsLinearly) {
  const TempDir tmp;
  Root root = open_root(tmp / "dest");
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "d/";
  deep += "f";
  kov_core::secure_fs::DirectoryTree tree;
  ASSERT_TRUE(tree.add(deep, false).has_value());
  EXPECT_EQ(tree.size(), 20000U);
  EXPECT_EQ(root.missing_directories(tree), 20000U);
  auto pending = root.create_file(deep, false);
  ASSERT_TRUE(pending.has_value()) << pending.error().display();
  ASSERT_TRUE(std::move(*pending).commit().has_value());
  // Creating the file made every parent, so nothing is missing any more.
  EXPECT_EQ(root.missing_directories(tree), 0U);
  // The true flag is the setting the race test below calls concurrent.
  FlushQueue queue = FlushQueue::create(8, true);
  const auto synced = root.sync(tree, queue);
  EXPECT_TRUE(synced.has_value()) << synced.error().display();
}

// The walks of a tree climb back through "..": a directory moved out of the
// destination meanwhile must not lead them into the tree it was moved to.
fs::path moved_from, moved_to;

// The hook receives the name of the directory being left. On leaving x, dest/d moves to outside/d,
// so a climb through ".." from x would land in outside/d and then reach outside, whose g would
// match the tree. The rename's error is swallowed; the test checks moved_to instead.
void move_away_from_x(std::string_view leaving) {
  std::error_code failed;  // seen by the test: nothing lands at moved_to
  if (leaving == "x") fs::rename(moved_from, moved_to, failed);
}

TEST(DirectoryTree, AWalkLedOutOfTheDestinationStops) {
  const TempDir tmp;
  Root root = open_root(tmp / "dest");
  static const std::vector<std::pair<std::string, bool>> paths{{"d/x/f", false}, {"g/f", false}};
  const auto tree = tree_of(paths);
  fs::create_directories(tmp / "dest/d/x");
  fs::create_directory(tmp / "dest/g");
  // Taken for the destination, this tree would pass for it.
  fs::create_directories(tmp / "outside/g");
  moved_from = tmp / "dest/d";
  moved_to = tmp / "outside/d";
  FlushQueue one_at_a_time = FlushQueue::create(4, false);
  FlushQueue concurrent = FlushQueue::create(4, true);
  struct Case {
    const char* name;
    std::function<kov_core::Result<void>()> walk;
  };
  const Case cases[] = {
      {"missing directories",
       [&]() -> kov_core::Result<void> {
         auto missing = root.missing_directories(tree);
         if (!missing) return std::unexpected(std::move(missing).error());
         return {};
       }},
      {"sync, one at a time", [&] { return root.sync(tree, one_at_a_time); }},
      {"sync, concurrent", [&] { return root.sync(tree, concurrent); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case moved d away, so it is put back before each walk.
    if (fs::exists(moved_to)) fs::rename(moved_to, moved_from);
    // The hook is set only around the walk and cleared after it, so no other test moves anything.
    kov_core::util::test_hooks::leaving_directory = move_away_from_x;
    const auto walked = c.walk();
    kov_core::util::test_hooks::leaving_directory = nullptr;
    // The move must have happened, otherwise the walk never left x and the case proves nothing.
    ASSERT_TRUE(fs::exists(moved_to)) << "the walk went into d/x";
    EXPECT_KOV_ERROR(walked, ErrorKind::Io, "I/O error: destination changed while it was read");
  }
  // A sync stopped by the error must not leave submissions pending in either queue.
  EXPECT_EQ(one_at_a_time.in_flight(), 0U);
  EXPECT_EQ(concurrent.in_flight(), 0U);
}

// Runs with both queue settings. Removing d after its link was made means sync cannot open it and
// fails with ENOENT, with nothing left in flight.
TEST_P(Syncing, ADirectoryThatVanishedIsAnError) {
  const TempDir tmp;
  Root root = open_root(tmp / "dest");
  const std::string path = "d/l";
  kov_core::secure_fs::DirectoryTree tree;
  ASSERT_TRUE(tree.add(path, false).has_value());
  ASSERT_TRUE(root.create_symlink(path, "t").has_value());
  fs::remove_all(tmp / "dest/d");
  FlushQueue queue = FlushQueue::create(2, GetParam());
  EXPECT_KOV_ERROR(root.sync(tree, queue), ErrorKind::Io, os_error(ENOENT));
  EXPECT_EQ(queue.in_flight(), 0U);
}

// p and dest/sub are given 0333, so they can be searched but not read. WithoutDacOverride drops
// the process's ability to bypass the modes. The expected result is that sync still succeeds, with
// exactly one whole flush counted by the hook for the directory it cannot open.
TEST_P(Syncing, AnUnreadableDirectoryIsFlushedWithItsFileSystem) {
  const TempDir tmp;
  fs::create_directory(tmp / "p");
  Root root = open_root(tmp / "p/dest");
  const std::string path = "sub/l";
  kov_core::secure_fs::DirectoryTree tree;
  ASSERT_TRUE(tree.add(path, false).has_value());
  ASSERT_TRUE(root.create_symlink(path, "t").has_value());
  ::chmod((tmp / "p").c_str(), 0333);
  ::chmod((tmp / "p/dest/sub").c_str(), 0333);
  FlushQueue queue = FlushQueue::create(2, GetParam());
  kov_core::Result<void> synced;
  bool unreadable = false;
  {
    const kov_test::WithoutDacOverride unprivileged;
    const Fd probe(::open((tmp / "p").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // If p can still be opened, the modes are not enforced for this process, and the test is
    // skipped.
    unreadable = !probe.valid() && errno == EACCES;
    kov_test::whole_flushes = 0;
    const kov_test::FlushHook counting(kov_test::count_whole_flushes);
    if (unreadable) synced = root.sync(tree, queue);
  }
  ::chmod((tmp / "p/dest/sub").c_str(), 0755);
  ::chmod((tmp / "p").c_str(), 0755);
  if (!unreadable) GTEST_SKIP() << "directory modes are not enforced for this process";
  ASSERT_TRUE(synced.has_value()) << synced.error().display();
  EXPECT_EQ(kov_test::whole_flushes, 1);
}

// Instantiates the suite with false and true, and flush_mode_name names each run.
INSTANTIATE_TEST_SUITE_P(, Syncing, testing::Bool(), kov_test::flush_mode_name);

}  // namespace
