// Archives made by creation, read back with the format core's own decoders:
// header, footer, index (clear, tagged or sealed) and every entry's data.

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "archive/archive_internal.hpp"
#include "archive/progress.hpp"
#include "kov_core/archive.hpp"
#include "kov_core/progress.hpp"
#include "support/archive_bytes.hpp"
#include "support/expect_error.hpp"
#include "support/flush_hook.hpp"
#include "support/memory_stream.hpp"
#include "support/without_dac_override.hpp"

namespace {

using namespace kov_core;
using archive::Entry;
using archive::EntryKind;
using crypto::EncryptionCredential;
using crypto::EncryptionMode;
using kov_test::Bytes;
namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
  kov_test::write_file(path, Bytes(text.begin(), text.end()));
}

// Builds the same credential for a mode on every call, so an archive made with one can be reopened
// with another. The password has 21 bytes, above the 14-byte minimum that Errors checks, and the
// key file secret is 32 bytes. EncryptionMode::None gets a default credential. value() is taken
// unchecked, so a failed build throws out of the test.
EncryptionCredential credential_for(EncryptionMode mode) {
  if (mode == EncryptionMode::Password) {
    const std::string pw = "correct horse battery";
    return EncryptionCredential::password(
               util::SecretBytes({reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()}))
        .value();
  }
  if (mode == EncryptionMode::KeyFile)
    return EncryptionCredential::key_file_secret(util::SecretBytes(Bytes(32, 7))).value();
  return EncryptionCredential();
}

// Each test starts with Photos holding the 5004-byte file a-b (5000 'x' then "tail"), the
// subdirectory b with c.bin, an empty file, and the link `link` whose target is a-b. a-b is given
// mode 04755 so that its stored mode can be checked.
class Creation : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path photos = dir_ / "Photos";
    fs::create_directories(photos / "b");
    write_text(photos / "a-b", std::string(5000, 'x') + "tail");
    write_text(photos / "b" / "c.bin", "second file");
    write_text(photos / "empty", "");
    fs::create_symlink("a-b", photos / "link");
    ::chmod((photos / "a-b").c_str(), 04755);
  }

  // A fresh temporary directory for each test, so no test sees another's files.
  kov_test::TempDir dir_;
};

// An entry's content, decoded and checked by the reader.
Bytes content_of(const archive::Archive& archive, std::size_t index) {
  // authenticate_index is given an empty argument. When it fails, or yields no key as for an
  // unencrypted archive, copy_entry gets nullptr.
  auto key = archive.authenticate_index({});
  EXPECT_TRUE(key) << key.error().display();
  kov_test::VectorSink sink;
  auto copied =
      archive.copy_entry(index, archive.entries()[index], key && *key ? &**key : nullptr, sink);
  // These checks only mark the test failed, so the bytes returned are whatever reached the sink.
  EXPECT_TRUE(copied) << copied.error().display();
  return sink.bytes;
}

TEST_F(Creation, EveryModeReadsBackExactly) {
  // The expected entry order puts each directory before what it holds and a whole subtree before
  // the next name, so Photos/b/c.bin comes before Photos/empty.
  const std::vector<std::string> order{"Photos",         "Photos/a-b",   "Photos/b",
                                       "Photos/b/c.bin", "Photos/empty", "Photos/link"};
  // Two versions times three modes gives six archives, each under its own name so none replaces
  // another.
  for (const auto version : {format::VERSION_0_4_0, format::VERSION_0_5_0}) {
    for (const auto mode :
         {EncryptionMode::None, EncryptionMode::Password, EncryptionMode::KeyFile}) {
      const std::string name =
          version.text() + "-" + std::string(crypto::encryption_mode_name(mode)) + ".kov";
      SCOPED_TRACE(name);
      const std::vector<fs::path> inputs{dir_ / "Photos"};
      ASSERT_TRUE(
          archive::create_archive_version(dir_ / name, inputs, {credential_for(mode)}, version));
      // After success only the final name exists, and the .partial temporary is gone.
      EXPECT_FALSE(fs::exists(dir_ / (name + ".partial")));
      auto opened = archive::Archive::open_with_credential(dir_ / name, credential_for(mode));
      ASSERT_TRUE(opened) << opened.error().display();
      const archive::Archive& o = *opened;
      EXPECT_EQ(o.header().version(), version);
      EXPECT_TRUE(o.test());

      // Settings follow the table for the memory recorded at creation.
      archive::ArchiveSettings expected =
          archive::new_archive_settings(o.settings().available_memory_mib, mode);
      // Salt, nonce prefix and index tag differ per archive, so they are copied from what was read
      // and only the rest of the settings is compared.
      expected.salt = o.settings().salt;
      expected.nonce_prefix = o.settings().nonce_prefix;
      expected.index_tag = o.settings().index_tag;
      EXPECT_EQ(o.settings(), expected);
      const bool encrypted = mode != EncryptionMode::None;
      // Only an encrypted 0.5.0 archive is sealed. Its header then has flags 1 and a created time
      // of 0, and its id is not recomputed here.
      const bool sealed = encrypted && version == format::VERSION_0_5_0;
      EXPECT_EQ(o.header().flags, sealed ? 1u : 0u);
      EXPECT_EQ(o.header().profile, 0);
      EXPECT_EQ(o.header().io_buffer_size, o.settings().io_buffer_size);
      EXPECT_EQ(o.header().created_unix == 0, sealed);
      if (!sealed) {
        // For an unsealed archive the id must be recomputable from the recorded time and the
        // entries.
        EXPECT_EQ(o.header().id, archive::archive_id(o.header().created_unix, o.entries()));
      }

      ASSERT_EQ(o.entries().size(), order.size());
      // Data regions are checked in entry order: each file or link must start exactly where the
      // previous one ended.
      std::uint64_t next = format::HEADER_SIZE;
      for (std::uint32_t i = 0; i < order.size(); ++i) {
        const Entry& e = o.entries()[i];
        SCOPED_TRACE(e.path);
        EXPECT_EQ(e.path, order[i]);
        // Directories carry no data: the digest of empty content, never encrypted, and `next` is
        // not advanced.
        if (e.kind == EntryKind::Directory) {
          EXPECT_EQ(e.sha256(), archive::hex(format::digest({})));
          EXPECT_FALSE(e.encrypted);
          continue;
        }
        EXPECT_EQ(e.encrypted, encrypted);
        EXPECT_EQ(e.data_offset, next);  // regions are contiguous from 64
        next = e.data_offset + e.stored_size;
        const Bytes content = content_of(o, i);
        EXPECT_EQ(content.size(), e.original_size);
        EXPECT_EQ(format::digest(content), e.sha256_bytes);
        // A link's stored content is its target text, "a-b".
        const Bytes expected_content = e.kind == EntryKind::Symlink
                                           ? Bytes{'a', '-', 'b'}
                                           : kov_test::read_file(dir_ / e.path);
        EXPECT_EQ(content, expected_content);
      }
      // The index follows the last data region directly.
      EXPECT_EQ(o.header().index_offset, next);
      // Entry 1 is Photos/a-b, stored as 0755 though made 04755 and compressed with zstd at level
      // 3. Entry 5, the link, is stored under the codec name "store".
      const Entry& setuid = o.entries()[1];
      EXPECT_EQ(setuid.mode, 0755u);
      EXPECT_EQ(setuid.codec, "zstd");
      EXPECT_EQ(setuid.compression_level, 3);
      EXPECT_EQ(o.entries()[5].kind, EntryKind::Symlink);
      EXPECT_EQ(o.entries()[5].codec, "store");
      EXPECT_GT(o.entries()[4].stored_size, 0u);  // the frame of empty content
    }
  }
}

// Two archives made from the same inputs with the same key file secret must differ in the 16 bytes
// from offset 16. Equal bytes there fail the test.
TEST_F(Creation, SealedArchivesGetRandomIds) {
  const std::vector<fs::path> inputs{dir_ / "Photos"};
  ASSERT_TRUE(
      archive::create_archive(dir_ / "one.kov", inputs, {credential_for(EncryptionMode::KeyFile)}));
  ASSERT_TRUE(
      archive::create_archive(dir_ / "two.kov", inputs, {credential_for(EncryptionMode::KeyFile)}));
  const Bytes one = kov_test::read_file(dir_ / "one.kov");
  const Bytes two = kov_test::read_file(dir_ / "two.kov");
  EXPECT_FALSE(std::equal(one.begin() + 16, one.begin() + 32, two.begin() + 16));
}

TEST_F(Creation, Errors) {
  fs::create_directories(dir_ / "x1");
  fs::create_directories(dir_ / "x2");
  write_text(dir_ / "x1" / "x", "1");
  write_text(dir_ / "x2" / "x", "2");
  write_text(dir_ / "Notes", "n");
  fs::create_directories(dir_ / "pipes");
  // A named pipe inside a walked directory is refused as an unsupported file type.
  ASSERT_EQ(::mkfifo((dir_ / "pipes" / "fifo").c_str(), 0600), 0);
  // The output dangling.kov is a link to a name that does not exist. It is used after the table of
  // cases.
  fs::create_symlink("missing", dir_ / "dangling.kov");
  const std::string ii = "invalid input: ";
  struct Case {
    const char* name;
    std::vector<fs::path> inputs;
    fs::path output;
    std::string text;
  };
  // In the case collision the second input does not exist, yet the error is the collision, so
  // names are compared before that input is looked at. In "same directory twice" a trailing slash
  // yields the same archive path.
  const std::vector<Case> cases{
      {"no inputs", {}, dir_ / "o.kov", ii + "at least one input is required"},
      {"existing directory output",
       {dir_ / "Notes"},
       dir_ / "Photos",
       ii + "output already exists: " + (dir_ / "Photos").string()},
      {"same name twice",
       {dir_ / "x1" / "x", dir_ / "x2" / "x"},
       dir_ / "o.kov",
       ii + "duplicate archive path: x"},
      {"same directory twice",
       {dir_ / "Photos", dir_ / "Photos/"},
       dir_ / "o.kov",
       ii + "duplicate archive path: Photos"},
      {"case collision before the second is looked at",
       {dir_ / "Notes", dir_ / "missing" / "NOTES"},
       dir_ / "o.kov",
       ii + "portable path collision: Notes and NOTES"},
      {"named pipe inside a directory",
       {dir_ / "pipes"},
       dir_ / "o.kov",
       ii + "unsupported file type: " + (dir_ / "pipes" / "fifo").string()},
      {"input without a name",
       {dir_ / "Photos" / ".."},
       dir_ / "o.kov",
       ii + "input has no name: " + (dir_ / "Photos" / "..").string()},
      {"missing input",
       {dir_ / "nothing"},
       dir_ / "o.kov",
       "I/O error: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = archive::create_archive(c.output, c.inputs, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.text);
    EXPECT_FALSE(fs::exists(dir_ / "o.kov"));
    EXPECT_FALSE(fs::exists(dir_ / "o.kov.partial"));
  }
  // A dangling link at the output passes the check and is replaced by the archive.
  ASSERT_TRUE(
      archive::create_archive(dir_ / "dangling.kov", std::vector<fs::path>{dir_ / "Notes"}, {}));
  // The link itself became a regular file and its target "missing" was never made, so the archive
  // took the link's name instead of following it.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "dangling.kov")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "dangling.kov.partial")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "missing")));
  // 13 bytes, one below the minimum of 14 that the error names.
  auto short_password = EncryptionCredential::password(util::SecretBytes(Bytes(13, 'p'))).value();
  EXPECT_KOV_ERROR(
      archive::create_archive(dir_ / "p.kov", std::vector<fs::path>{dir_ / "Notes"},
                              {std::move(short_password)}),
      ErrorKind::InvalidInput,
      "invalid input: new encrypted archives require a password containing at least 14 bytes");
}

// An existing .partial file is not overwritten: creation fails with EEXIST, the 8 bytes "not ours"
// stay, and no output is made.
TEST_F(Creation, ExistingTemporaryFileIsLeftAlone) {
  write_text(dir_ / "out.kov.partial", "not ours");
  EXPECT_KOV_ERROR(
      archive::create_archive(dir_ / "out.kov", std::vector<fs::path>{dir_ / "Photos"}, {}),
      ErrorKind::Io, "I/O error: File exists (os error 17)");
  EXPECT_EQ(kov_test::read_file(dir_ / "out.kov.partial"),
            (Bytes{'n', 'o', 't', ' ', 'o', 'u', 'r', 's'}));
  EXPECT_FALSE(fs::exists(dir_ / "out.kov"));
}

// The directory the final move acts in.
util::Fd open_directory(const fs::path& path) {
  // An O_PATH descriptor, the form in which move_into_place is given the directory to act in. The
  // Fd owns it.
  return util::Fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

TEST_F(Creation, FinalMoveNeverReplacesAnOutput) {
  write_text(dir_ / "done.partial", "archive");
  write_text(dir_ / "appeared.kov", "someone else's");
  const util::Fd dir = open_directory(dir_.path());
  // Without a node seen by a check, an existing name is never replaced: EEXIST, done.partial
  // stays, and appeared.kov keeps its 14 bytes.
  EXPECT_KOV_ERROR(archive::move_into_place(dir.get(), "done.partial", "appeared.kov"),
                   ErrorKind::Io, "I/O error: File exists (os error 17)");
  EXPECT_TRUE(fs::exists(dir_ / "done.partial"));
  EXPECT_EQ(kov_test::read_file(dir_ / "appeared.kov").size(), 14u);
}

TEST_F(Creation, FinalMoveReplacesOnlyTheLinkFoundByTheCheck) {
  write_text(dir_ / "done.partial", "archive");
  fs::create_symlink("nowhere", dir_ / "out.kov");
  struct stat st{};
  ASSERT_EQ(::lstat((dir_ / "out.kov").c_str(), &st), 0);
  // The (device, inode) pair of the link as an output check would have found it.
  const archive::OutputNode seen{st.st_dev, st.st_ino};
  // Another link put in its place meanwhile is not the node the check saw.
  // The first link is kept under another name, so the new one cannot reuse
  // its inode and pass for it.
  fs::rename(dir_ / "out.kov", dir_ / "out.kov.seen");
  fs::create_symlink("nowhere-else", dir_ / "out.kov");
  struct stat now{};
  ASSERT_EQ(::lstat((dir_ / "out.kov").c_str(), &now), 0);
  ASSERT_NE(now.st_ino, seen.inode);
  const util::Fd dir = open_directory(dir_.path());
  // The node now at out.kov differs from `seen`, so the move fails with EEXIST and the new link is
  // left as it was.
  EXPECT_KOV_ERROR(archive::move_into_place(dir.get(), "done.partial", "out.kov", seen),
                   ErrorKind::Io, "I/O error: File exists (os error 17)");
  EXPECT_EQ(fs::read_symlink(dir_ / "out.kov"), "nowhere-else");
  // Given the node actually there, the move replaces the link, and out.kov then holds the 7 bytes
  // of "archive".
  ASSERT_TRUE(archive::move_into_place(dir.get(), "done.partial", "out.kov",
                                       archive::OutputNode{now.st_dev, now.st_ino}));
  EXPECT_EQ(kov_test::read_file(dir_ / "out.kov").size(), 7u);
  EXPECT_FALSE(fs::exists(dir_ / "done.partial"));
}

TEST_F(Creation, ADirectoryFlushRefusedWithEinvalFlushesTheFileSystemInstead) {
  const std::vector<fs::path> inputs{dir_ / "Photos"};
  {
    // Reset so that the count covers only this creation's whole file system flushes.
    kov_test::whole_flushes = 0;
    const kov_test::FlushHook refusing(kov_test::refuse_flushes_of<S_IFDIR>);
    const auto created = archive::create_archive(dir_ / "a.kov", inputs, {});
    ASSERT_TRUE(created) << created.error().display();
    // Once for the directories above the output's, before the move; once
    // for the new name in it.
    EXPECT_EQ(kov_test::whole_flushes, 2);
  }
  EXPECT_TRUE(archive::Archive::open(dir_ / "a.kov"));
  // Now flushes of regular files are refused, with EINVAL as the expected error shows. For the
  // archive's own flush that error is the result, and no archive is left under either name.
  const kov_test::FlushHook refusing(kov_test::refuse_flushes_of<S_IFREG>);
  EXPECT_KOV_ERROR(archive::create_archive(dir_ / "b.kov", inputs, {}), ErrorKind::Io,
                   "I/O error: Invalid argument (os error 22)");
  EXPECT_FALSE(fs::exists(dir_ / "b.kov"));
  EXPECT_FALSE(fs::exists(dir_ / "b.kov.partial"));
}

// What a tree that others may write turns into between the walk and the
// reading of its files: never a file the walk did not see.
TEST_F(Creation, SourcesAreReachedWithoutFollowingALinkAndMustBeTheFilesTheWalkSaw) {
  struct Case {
    const char* name;
    void (*change)();
    ErrorKind kind;
    std::string error;
  };
  // Static because the change functions are capture-free function pointers, and they reach the
  // paths only through these.
  static fs::path tree, secret;
  tree = dir_ / "tree";
  secret = dir_ / "secret";
  // A link where the walk met a directory is opened with O_NOFOLLOW: ELOOP.
  const std::string link_refused = "I/O error: Too many levels of symbolic links (os error 40)";
  const std::string changed = "invalid input: source changed or is not a regular file: ";
  const std::vector<Case> cases{
      {"a directory swapped for a link",
       [] {
         fs::rename(tree / "sub", tree / "sub.old");
         fs::create_directory_symlink(secret, tree / "sub");
       },
       ErrorKind::Io, link_refused},
      {"a directory deep below swapped for a link",
       [] {
         fs::rename(tree / "sub" / "inner", tree / "sub" / "inner.old");
         fs::create_directory_symlink(secret, tree / "sub" / "inner");
       },
       ErrorKind::Io, link_refused},
      {"a directory swapped for another with the same names",
       [] {
         // The new sub holds the same names with the secret contents. It is refused as changed
         // because it is not the directory the walk saw.
         fs::rename(tree / "sub", tree / "sub.old");
         fs::create_directories(tree / "sub" / "inner");
         fs::copy_file(secret / "f", tree / "sub" / "f");
         fs::copy_file(secret / "f", tree / "sub" / "inner" / "f");
       },
       ErrorKind::InvalidInput, changed + (tree / "sub").string()},
      {"a file swapped for another",
       [] {
         fs::rename(tree / "sub" / "f", tree / "sub" / "f.old");
         fs::copy_file(secret / "f", tree / "sub" / "f");
       },
       ErrorKind::InvalidInput, changed + (tree / "sub" / "f").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds both trees from scratch, because the previous case's change left them
    // altered.
    fs::remove_all(tree);
    fs::remove_all(secret);
    fs::create_directories(tree / "sub" / "inner");
    write_text(tree / "sub" / "f", "mine");
    write_text(tree / "sub" / "inner" / "f", "mine too");
    fs::create_directories(secret / "inner");
    write_text(secret / "f", "secret");
    write_text(secret / "inner" / "f", "secret");
    // Runs the change after the walk and before any file is read. It is cleared straight after the
    // call so that no later creation runs it.
    util::test_hooks::after_walk = c.change;
    const fs::path out = dir_ / "tree.kov";
    const auto created = archive::create_archive(out, std::vector<fs::path>{tree}, {});
    util::test_hooks::after_walk = nullptr;
    EXPECT_KOV_ERROR(created, c.kind, c.error);
    EXPECT_FALSE(fs::exists(out));
  }
}

// At the flush of the finished temporary file, the last step before the move,
// the output's directory is renamed away and a link to another directory takes
// its name.
struct DirectorySwap {
  // `named` is the output's directory, `moved` is where it is renamed to, and `elsewhere` is the
  // target of the link that takes its name.
  fs::path named, moved, elsewhere;
  // The errno that the archive's own flush reports; 0 lets it succeed.
  int file_flush_result = 0;
  // Set once the swap is done, so the swap happens only at the first file flush.
  bool swapped = false;
  // The (device, inode) pair of every directory flushed alone, in flush order.
  std::vector<std::pair<dev_t, ino_t>> flushed_directories;
};
// Global because the flush hook is a plain function pointer. It is set only while a creation runs.
DirectorySwap* directory_swap = nullptr;

int swap_directory_at_file_flush(int fd, util::test_hooks::FlushScope scope) {
  DirectorySwap& swap = *directory_swap;
  struct stat st{};
  // Whole file system flushes, and descriptors that fstat cannot read, pass untouched.
  if (scope != util::test_hooks::FlushScope::Descriptor || ::fstat(fd, &st) != 0) return 0;
  if (S_ISDIR(st.st_mode)) swap.flushed_directories.emplace_back(st.st_dev, st.st_ino);
  // Only the first flush of a regular file, the finished temporary archive, triggers the swap.
  if (!S_ISREG(st.st_mode) || swap.swapped) return 0;
  swap.swapped = ::rename(swap.named.c_str(), swap.moved.c_str()) == 0 &&
                 ::symlink(swap.elsewhere.c_str(), swap.named.c_str()) == 0;
  // That one flush reports file_flush_result, so the failed case fails exactly after the swap.
  return swap.file_flush_result;
}

TEST_F(Creation, EveryStepActsInTheOutputDirectoryAsFirstOpened) {
  struct Case {
    const char* name;
    int file_flush_result;
    const char* error;
  };
  // In "failed" the archive's flush reports EIO after the swap.
  const Case cases[] = {{"finished", 0, nullptr},
                        {"failed", EIO, "I/O error: Input/output error (os error 5)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_ / c.name;
    DirectorySwap swap{root / "o",          root / "o.old", root / "elsewhere",
                       c.file_flush_result, false,          {}};
    fs::create_directories(swap.named);
    fs::create_directories(swap.elsewhere);
    // A file with the temporary's name where the link leads: acting through the link would meet
    // it, replace it or remove it.
    write_text(swap.elsewhere / "d.kov.partial", "not ours");
    struct stat named{};
    // Identity of the output directory as first opened. After the rename it is found at `moved`.
    ASSERT_EQ(::stat(swap.named.c_str(), &named), 0);
    directory_swap = &swap;
    Result<void> created;
    {
      const kov_test::FlushHook hook(swap_directory_at_file_flush);
      created =
          archive::create_archive(swap.named / "d.kov", std::vector<fs::path>{dir_ / "Photos"}, {});
    }
    directory_swap = nullptr;
    ASSERT_TRUE(swap.swapped);
    // Nothing was made, moved or removed where the link leads.
    EXPECT_EQ(kov_test::read_file(swap.elsewhere / "d.kov.partial"),
              kov_test::text_bytes("not ours"));
    // `elsewhere` still holds only its own file.
    EXPECT_EQ(std::distance(fs::directory_iterator(swap.elsewhere), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(swap.moved / "d.kov.partial")));
    if (c.error != nullptr) {
      EXPECT_KOV_ERROR(created, ErrorKind::Io, c.error);
      // On failure the temporary was removed in the real directory, now at `moved`, which is left
      // empty.
      EXPECT_TRUE(fs::is_empty(swap.moved));
      continue;
    }
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_TRUE(archive::Archive::open(swap.moved / "d.kov"));
    // The names that lead to the directory are made durable in each
    // directory above it as it stands now, then the new name in it.
    auto expected = kov_test::up_to_file_system_root(swap.moved);
    ASSERT_FALSE(expected.empty());
    // The list of directories up to the file system root starts with the output directory itself,
    // as it was before the swap.
    EXPECT_EQ(expected.front(), std::make_pair(named.st_dev, named.st_ino));
    // Rotating that first element to the end gives the expected order: each directory above it,
    // then the output directory.
    std::rotate(expected.begin(), expected.begin() + 1, expected.end());
    EXPECT_EQ(swap.flushed_directories, expected);
  }
}

// Counts the opens of a parent through "..", and fails the one numbered
// `failing` (from 1) with `error`.
struct ParentOpens {
  // `opened` counts calls, `failing` is the 1-based call to fail (0 for none), and `error` is the
  // errno that call returns.
  int opened = 0;
  int failing = 0;
  int error = 0;
};
ParentOpens parent_opens;
int count_parent_opens(int) {
  // The increment runs on every call, so with `failing` 3 the first two opens pass and the third
  // gets `error`.
  return ++parent_opens.opened == parent_opens.failing ? parent_opens.error : 0;
}

TEST_F(Creation, AFailedClimbAboveTheOutputLeavesNoArchiveUnderEitherName) {
  const fs::path out_dir = dir_ / "n1" / "n2";
  fs::create_directories(out_dir);
  const std::vector<fs::path> inputs{dir_ / "Photos"};
  struct Hooked {
    // Sets the hook and clears it on scope exit, even when an ASSERT returns early.
    Hooked() { util::test_hooks::opening_parent = count_parent_opens; }
    ~Hooked() { util::test_hooks::opening_parent = nullptr; }
  } hooked;
  parent_opens = {};
  // A clean run with `failing` 0 counts the parent opens that one creation makes.
  ASSERT_TRUE(archive::create_archive(out_dir / "whole.kov", inputs, {}));
  // n2 to n1, n1 to the test's directory, that to its parent, at least.
  const int climbed = parent_opens.opened;
  ASSERT_GE(climbed, 3);
  const std::pair<int, const char*> errors[] = {
      {EIO, "I/O error: Input/output error (os error 5)"},
      {ESTALE, "I/O error: Stale file handle (os error 116)"},
      {ENOENT, "I/O error: No such file or directory (os error 2)"}};
  for (const auto& [error, text] : errors) {
    // Fails each of those opens in turn with each errno. Every run must return that errno's text
    // and leave neither name.
    for (int failing = 1; failing <= climbed; ++failing) {
      SCOPED_TRACE(std::string(text) + ", at open " + std::to_string(failing));
      parent_opens = {0, failing, error};
      // A new output name for each run, checked under both its final and its .partial name.
      const fs::path out = out_dir / ("k" + std::to_string(failing) + ".kov");
      EXPECT_KOV_ERROR(archive::create_archive(out, inputs, {}), ErrorKind::Io, text);
      EXPECT_FALSE(fs::exists(fs::symlink_status(out)));
      EXPECT_FALSE(fs::exists(fs::symlink_status(archive::partial_name(out))));
    }
  }
}

// The flushes once the archive holds its output name (the climb's come
// before the move): the directory's own flush answers `directory`, a file
// system's flush answers `whole`, and `meanwhile` runs first, once.
struct AfterTheMove {
  // The archive's final path. A name appearing there marks the move.
  fs::path output;
  int directory = 0;
  int whole = 0;
  void (*meanwhile)() = nullptr;
};
AfterTheMove after_move;
// Uses lstat, so anything holding the name counts, even a link. The hook stays inactive until
// then.
bool moved() {
  struct stat st{};
  return ::lstat(after_move.output.c_str(), &st) == 0;
}
int fail_after_the_move(int fd, util::test_hooks::FlushScope scope) {
  if (!moved()) return 0;
  // std::exchange clears `meanwhile` before running it, so it runs at most once.
  if (after_move.meanwhile != nullptr) std::exchange(after_move.meanwhile, nullptr)();
  if (scope == util::test_hooks::FlushScope::FileSystem) return after_move.whole;
  // Flushes of regular files pass; only directories are answered with `directory`.
  return kov_test::file_type(fd) == S_IFDIR ? after_move.directory : 0;
}

TEST_F(Creation, AFailedFlushAfterTheMoveLeavesNoArchiveUnderEitherName) {
  const fs::path out_dir = dir_ / "out";
  fs::create_directory(out_dir);
  const std::vector<fs::path> inputs{dir_ / "Photos"};
  struct Case {
    const char* name;
    AfterTheMove fault;
    mode_t mode;      // of the output's directory
    bool left_alone;  // what holds the name by then is not removed
  };
  const char* const EIO_TEXT = "I/O error: Input/output error (os error 5)";
  // The second case refuses the directory flush with EINVAL, so the whole file system flush is the
  // one that fails. The third makes the directory write and search only (0300), so it cannot be
  // opened for reading and its file system is flushed whole instead.
  const Case cases[] = {
      {"the directory's flush fails", {{}, EIO, 0, nullptr}, 0755, false},
      {"refused, its file system's flush fails", {{}, EINVAL, EIO, nullptr}, 0755, false},
      {"unreadable, its file system's flush fails", {{}, 0, EIO, nullptr}, 0300, false},
      {"another file took the name meanwhile",
       {{},
        EIO,
        0,
        [] {
          // Moves the archive away under .ours and puts another file at the output name before the
          // failing flush answers.
          fs::rename(after_move.output, after_move.output.string() + ".ours");
          write_text(after_move.output, "theirs");
        }},
       0755,
       true},
      {"the name cannot be taken away",
       {{}, EIO, 0, [] { ::chmod(after_move.output.parent_path().c_str(), 0500); }},
       0755,
       true},
  };
  // Cleared when the directory still opens for reading at mode 0300 without DAC override. That
  // case is then skipped, and the test reports a skip at the end.
  bool enforced = true;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path out = out_dir / ("k" + std::to_string(i) + ".kov");
    ::chmod(out_dir.c_str(), c.mode);
    Result<void> created;
    {
      // While this is alive, the mode checks below apply as they would to a process without DAC
      // override.
      const kov_test::WithoutDacOverride unprivileged;
      // A directory at 0300 that still opens for reading means modes are not enforced here, so the
      // mode is restored and the case is skipped.
      if (c.mode == 0300 && util::Fd(::open(out_dir.c_str(), O_RDONLY | O_DIRECTORY)).valid()) {
        enforced = false;
        ::chmod(out_dir.c_str(), 0755);
        continue;
      }
      // Copied for each case, with the output filled in afterwards because the table leaves it
      // empty.
      after_move = c.fault;
      after_move.output = out;
      const kov_test::FlushHook hook(fail_after_the_move);
      created = archive::create_archive(out, inputs, {});
    }
    ::chmod(out_dir.c_str(), 0755);
    // The flush's own failure, whatever the clean-up met.
    EXPECT_KOV_ERROR(created, ErrorKind::Io, EIO_TEXT);
    EXPECT_FALSE(fs::exists(fs::symlink_status(archive::partial_name(out))));
    if (c.left_alone) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(out)));
      continue;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(out)));
    // After a clean removal, the same name can be created again.
    const auto again = archive::create_archive(out, inputs, {});
    EXPECT_TRUE(again) << again.error().display();
    EXPECT_TRUE(archive::Archive::open(out));
  }
  // Only the archive itself was taken away.
  EXPECT_EQ(kov_test::read_file(out_dir / "k3.kov"), (Bytes{'t', 'h', 'e', 'i', 'r', 's'}));
  EXPECT_TRUE(archive::Archive::open(out_dir / "k3.kov.ours"));
  EXPECT_TRUE(archive::Archive::open(out_dir / "k4.kov"));
  if (!enforced)
    GTEST_SKIP() << "directory modes are not enforced: the unreadable case did not run";
}

// A flush of a creation throws: the archive's own, the climb's before the
// move, or the one after it.
TEST_F(Creation, AnExceptionInsideEndsAsAnErrorAndLeavesNoArchive) {
  const fs::path out = dir_ / "x.kov";
  // moved() watches this path, which the third case's hook needs.
  after_move.output = out;
  struct Case {
    const char* name;
    int (*hook)(int fd, util::test_hooks::FlushScope scope);
    const char* text;
  };
  // Each hook throws something different: a system_error with EIO becomes os error 5, an int
  // becomes "unknown exception", and an out_of_range becomes an internal error carrying its
  // message.
  const Case cases[] = {
      {"the archive's flush",
       [](int fd, util::test_hooks::FlushScope) -> int {
         if (kov_test::file_type(fd) == S_IFREG)
           throw std::system_error(EIO, std::system_category(), "flush");
         return 0;
       },
       "I/O error: Input/output error (os error 5)"},
      {"the climb's flush",
       [](int fd, util::test_hooks::FlushScope) -> int {
         if (kov_test::file_type(fd) == S_IFDIR) throw 42;
         return 0;
       },
       "I/O error: internal error: unknown exception"},
      {"the flush after the move",
       [](int, util::test_hooks::FlushScope) -> int {
         if (moved()) throw std::out_of_range("slip");
         return 0;
       },
       "I/O error: internal error: slip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const kov_test::FlushHook hook(c.hook);
      EXPECT_KOV_ERROR(archive::create_archive(out, std::vector<fs::path>{dir_ / "Photos"}, {}),
                       ErrorKind::Io, c.text);
    }
    // Whatever was thrown, neither the output nor its .partial name remains.
    EXPECT_FALSE(fs::exists(fs::symlink_status(out)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(archive::partial_name(out))));
  }
}

// `levels` nested directories "d" below `top`, and the file "f" holding "x"
// at the bottom; returns the archive path of that file.
std::string make_deep_tree(const fs::path& top, int levels) {
  // Built one openat at a time from a single held descriptor, so no system call gets more than one
  // name, although "deep" plus 5000 "/d" and "/f" comes to 10006 characters.
  std::string relative = top.filename().native();
  fs::create_directory(top);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_GE(fd, 0);
  for (int i = 0; i < levels; ++i) {
    EXPECT_EQ(::mkdirat(fd, "d", 0755), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    EXPECT_GE(next, 0);
    fd = next;
    relative += "/d";
  }
  const int file = ::openat(fd, "f", O_WRONLY | O_CREAT, 0644);
  EXPECT_GE(file, 0);
  EXPECT_EQ(::write(file, "x", 1), 1);
  ::close(file);
  ::close(fd);
  return relative + "/f";
}

TEST_F(Creation, DeepTreeIsWalkedWithoutRecursion) {
  // Deeper than a recursive walk survives with a small stack, and deeper
  // than PATH_MAX: no system call sees more than one name of it.
  const fs::path deep = dir_ / "deep";
  constexpr int LEVELS = 5000;
  const std::string relative = make_deep_tree(deep, LEVELS);
  // 512 KiB of stack is far too little for a frame or two per level.
  struct Run {
    fs::path input, output;
    Result<void> result;
  } run{deep, dir_ / "deep.kov", {}};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  // A capture-free lambda converts to the start routine that pthread_create needs. The result
  // comes back through `run`.
  auto body = [](void* arg) -> void* {
    auto* r = static_cast<Run*>(arg);
    r->result = archive::create_archive(r->output, std::vector<fs::path>{r->input}, {});
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &run), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  ASSERT_TRUE(run.result) << run.result.error().display();
  // Progress counts one per entry plus one per byte. The 5002 entries (deep, 5000 directories d
  // and the file f) plus f's single byte give 5003.
  EXPECT_EQ(kov_progress_total(), static_cast<std::uint64_t>(LEVELS + 1 + 2));
  auto opened = archive::Archive::open(run.output);
  ASSERT_TRUE(opened) << opened.error().display();
  // deep, its 5000 nested directories, and f.
  ASSERT_EQ(opened->entries().size(), static_cast<std::size_t>(LEVELS + 2));
  EXPECT_EQ(opened->entries().back().path, relative);
  EXPECT_TRUE(opened->test());
  ASSERT_TRUE(opened->extract(dir_ / "back", {}, false));
  std::string found;
  // Walks the extracted copy down one name at a time, as it was built, closing each level before
  // opening the next.
  int at = ::open((dir_ / "back" / "deep").c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < LEVELS && at >= 0; ++i) {
    const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY);
    ::close(at);
    at = next;
  }
  ASSERT_GE(at, 0);
  const int back = ::openat(at, "f", O_RDONLY);
  ::close(at);
  ASSERT_GE(back, 0);
  char byte = 0;
  EXPECT_EQ(::read(back, &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  ::close(back);
}

TEST_F(Creation, ADeepTreePacksWithFewDescriptors) {
  // The walk and the writer each keep a window of open levels; when the
  // descriptors run out, the window shrinks instead of failing, and the
  // flushes after the writing give up the directories they hold.
  const fs::path deep = dir_ / "deep";
  constexpr int LEVELS = 5000;
  const std::string bottom = make_deep_tree(deep, LEVELS);
  std::vector<std::pair<pid_t, fs::path>> children;
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own checks open pipes: they need room to spare.
  constexpr rlim_t LOWEST = 16;
#else
  // Three limits, each tried in its own child. The lowest leaves 4 descriptors above the standard
  // three, or 13 under the address sanitizer.
  constexpr rlim_t LOWEST = 7;
#endif
  for (const rlim_t limit : {LOWEST, rlim_t{24}, rlim_t{40}}) {
    const fs::path out = dir_ / ("deep-" + std::to_string(limit) + ".kov");
    // The limit applies to the whole process, so each creation runs in a forked child. The
    // children run at the same time, each writing its own output.
    const pid_t child = ::fork();
    if (child == 0) {
      // As a fresh process: standard input, output and error alone.
      ::close_range(3, ~0U, 0);
      const struct rlimit low{limit, limit};
      // Exit status 2 tells a failed setrlimit apart from a failed creation (1). _exit skips the
      // test framework's exit handlers in the child.
      if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(2);
      const auto created = archive::create_archive(out, std::vector<fs::path>{deep}, {});
      if (!created) std::fprintf(stderr, "%s\n", created.error().display().c_str());
      ::_exit(created ? 0 : 1);
    }
    children.emplace_back(child, out);
  }
  for (const auto& [child, out] : children) {
    SCOPED_TRACE(out);
    int status = 0;
    // Waits for each child and requires a normal exit with status 0 before reading its archive.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto opened = archive::Archive::open(out);
    ASSERT_TRUE(opened) << opened.error().display();
    ASSERT_EQ(opened->entries().size(), static_cast<std::size_t>(LEVELS + 2));
    EXPECT_EQ(opened->entries().back().path, bottom);
  }
}

// The lines of a kallsyms text that name no owner ("\t[module]", "\t[bpf]",
// ftrace's trampolines): the kernel's own symbols, which stay the same while
// modules and programs come and go between two reads of the file.
std::string kernel_symbols(std::string_view text) {
  // Keeps each line together with its newline. A last line without a newline is kept whole,
  // because substr takes the rest of the text.
  std::string kept;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end == std::string_view::npos ? end : end + 1);
    // A line containing a tab followed by '[' names an owner and is dropped.
    if (line.find("\t[") == std::string_view::npos) kept += line;
    text.remove_prefix(line.size());
  }
  return kept;
}

// /proc answers a page or so a read, as FUSE and network file systems may
// in the middle of a file: only a read of 0 bytes ends it.
TEST_F(Creation, AFileThatReadsShortIsStoredWhole) {
  const fs::path source = "/proc/kallsyms";
  std::ifstream in(source, std::ios::binary);
  if (!in) GTEST_SKIP() << "no " << source;
  const std::string whole{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Compared by what cannot change between this read and creation's; the
  // kernel's own symbols come first and span many reads.
  const std::string expected = kernel_symbols(whole);
  // More than 64 KiB, so reading the file takes many short reads.
  ASSERT_GT(expected.size(), 65536u);
  const fs::path out = dir_ / "proc.kov";
  ASSERT_TRUE(archive::create_archive(out, std::vector<fs::path>{source}, {}));
  auto opened = archive::Archive::open(out);
  ASSERT_TRUE(opened) << opened.error().display();
  const Bytes stored = content_of(*opened, 0);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back(), '\n');  // no line cut off
  const std::string got = kernel_symbols(std::string(stored.begin(), stored.end()));
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

TEST_F(Creation, SourceSwappedForAPipeDoesNotHang) {
  ASSERT_EQ(::mkfifo((dir_ / "swapped").c_str(), 0600), 0);
  // The source list claims a regular file at a path that is a named pipe.
  const std::vector<archive::SourceEntry> sources{
      {dir_ / "swapped", "swapped", std::nullopt, 3, EntryKind::File}};
  archive::ArchiveSettings settings = archive::new_archive_settings(0, EncryptionMode::None);
  // Refused as changed, and no output is made.
  EXPECT_KOV_ERROR(
      archive::create_into(dir_ / "s.kov", sources, EncryptionCredential(), settings,
                           format::VERSION_0_5_0),
      ErrorKind::InvalidInput,
      "invalid input: source changed or is not a regular file: " + (dir_ / "swapped").string());
  EXPECT_FALSE(fs::exists(dir_ / "s.kov"));
}

TEST_F(Creation, ALinkSourceWithoutATargetIsRefusedNotThrown) {
  // A Symlink entry built without a target. Creation returns InvalidInput instead of letting an
  // exception out.
  const std::vector<archive::SourceEntry> sources{
      {dir_ / "Photos" / "link", "link", std::nullopt, 0, EntryKind::Symlink}};
  archive::ArchiveSettings settings = archive::new_archive_settings(0, EncryptionMode::None);
  EXPECT_KOV_ERROR(archive::create_into(dir_ / "l.kov", sources, EncryptionCredential(), settings,
                                        format::VERSION_0_5_0),
                   ErrorKind::InvalidInput, "invalid input: symbolic link has no target: link");
  EXPECT_FALSE(fs::exists(dir_ / "l.kov"));
}

TEST_F(Creation, ProgressCountsBytesAndItems) {
  fs::create_directories(dir_ / "one");
  write_text(dir_ / "one" / "ten", "0123456789");
  ASSERT_TRUE(archive::create_archive(dir_ / "one.kov", std::vector<fs::path>{dir_ / "one"}, {}));
  // 12 is 2 entries (one and ten) plus 10 bytes, and the completed count reaches the same total.
  EXPECT_EQ(kov_progress_total(), 12u);
  EXPECT_EQ(kov_progress_completed(), 12u);
  fs::create_directories(dir_ / "void");
  ASSERT_TRUE(archive::create_archive(dir_ / "void.kov", std::vector<fs::path>{dir_ / "void"}, {}));
  // An empty directory gives one entry and no bytes.
  EXPECT_EQ(kov_progress_total(), 1u);
}

TEST_F(Creation, CancelledBeforeAnEntry) {
  const std::vector<archive::SourceEntry> sources{
      {dir_ / "Photos", "Photos", std::nullopt, 0, EntryKind::Directory}};
  archive::ArchiveSettings settings = archive::new_archive_settings(0, EncryptionMode::None);
  // A global flag, set before the call so that creation stops before its first entry. It is reset
  // afterwards, or every later creation would be cancelled.
  archive::CANCELLED.store(true);
  EXPECT_KOV_ERROR(archive::create_into(dir_ / "c.kov", sources, EncryptionCredential(), settings,
                                        format::VERSION_0_5_0),
                   ErrorKind::Cancelled, "operation cancelled");
  archive::CANCELLED.store(false);
  EXPECT_FALSE(fs::exists(dir_ / "c.kov"));
}

TEST(TemporaryArchive, ItsNameGoesWithItsOwnerUnlessCommitted) {
  const kov_test::TempDir dir;
  const util::Fd held = open_directory(dir.path());
  {
    auto made = archive::TemporaryArchive::create(held.get(), "dropped.partial");
    ASSERT_TRUE(made) << made.error().display();
    ASSERT_EQ(::write(made->get(), "x", 1), 1);
    // Moving the owner hands over the name. It still exists afterwards, and once both owners are
    // gone it is removed.
    const archive::TemporaryArchive moved(std::move(*made));
    EXPECT_TRUE(fs::exists(dir / "dropped.partial"));
  }
  EXPECT_FALSE(fs::exists(dir / "dropped.partial"));

  util::Fd file;
  {
    auto kept = archive::TemporaryArchive::create(held.get(), "kept.partial");
    ASSERT_TRUE(kept) << kept.error().display();
    ASSERT_EQ(::write(kept->get(), "y", 1), 1);
    // commit hands the descriptor out and keeps the name, which stays with its one byte.
    file = std::move(*kept).commit();
  }
  EXPECT_TRUE(file.valid());
  EXPECT_EQ(kov_test::read_file(dir / "kept.partial"), (Bytes{'y'}));
}

TEST(CreationSettings, FollowTheAvailableMemory) {
  struct Case {
    std::uint32_t available, limit, buffer;
    bool constrained;
  };
  // Available MiB map to limit, buffer and constrained flag. 0 (unknown) and anything from 256 up
  // give 64 MiB with a 1 MiB buffer. Below 256 the limit is a quarter of the memory (100 gives 25,
  // 255 gives 63) but at least 16 (40 gives 16), with 256 KiB buffers under 128 and 512 KiB
  // buffers from 128 up.
  const Case cases[] = {{0, 64, 1'048'576, false},   {40, 16, 262'144, true},
                        {100, 25, 262'144, true},    {128, 32, 524'288, true},
                        {200, 50, 524'288, true},    {255, 63, 524'288, true},
                        {256, 64, 1'048'576, false}, {300, 64, 1'048'576, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.available);
    const auto s = archive::new_archive_settings(c.available, EncryptionMode::Password);
    EXPECT_EQ(s.memory_limit_mib, c.limit);
    EXPECT_EQ(s.io_buffer_size, c.buffer);
    EXPECT_EQ(s.constrained_at_creation, c.constrained);
    // The key derivation memory is the limit in KiB, so 25 MiB gives 25600.
    EXPECT_EQ(s.kdf_memory_kib, c.limit * 1024);
  }
}

TEST(CreationSettings, PasswordNeedsThirtyTwoMebibytes) {
  const std::string refused =
      "invalid input: not enough available memory for password encryption (32 MiB required)";
  // 20 and 31 MiB are refused and 32 passes; a key file is not held to this minimum.
  EXPECT_KOV_ERROR(archive::check_password_memory(EncryptionMode::Password, 20),
                   ErrorKind::InvalidInput, refused);
  EXPECT_KOV_ERROR(archive::check_password_memory(EncryptionMode::Password, 31),
                   ErrorKind::InvalidInput, refused);
  EXPECT_TRUE(archive::check_password_memory(EncryptionMode::Password, 32));
  EXPECT_TRUE(archive::check_password_memory(EncryptionMode::Password, 0));  // unknown
  EXPECT_TRUE(archive::check_password_memory(EncryptionMode::KeyFile, 20));
}

TEST(CreationNames, PartialNames) {
  // A name without an extension gets ".kov.partial" and one with an extension gets ".partial". A
  // leading dot (".hidden") and a dot in a directory name ("a.d/file") do not count as an
  // extension.
  EXPECT_EQ(archive::partial_name("photos.kov"), "photos.kov.partial");
  EXPECT_EQ(archive::partial_name("dir/backup"), "dir/backup.kov.partial");
  EXPECT_EQ(archive::partial_name("x.tar.gz"), "x.tar.gz.partial");
  EXPECT_EQ(archive::partial_name(".hidden"), ".hidden.kov.partial");
  EXPECT_EQ(archive::partial_name("a.d/file"), "a.d/file.kov.partial");
  EXPECT_EQ(archive::partial_name("x.\xff"), "x.kov.partial");
}

TEST(CreationLimits, RefusesWhatTheReaderWouldRefuse) {
  // Each limit reached exactly passes: 10000000 entries, a 1048576-byte path, a 1 GiB index. One
  // more of any of them is refused.
  EXPECT_TRUE(archive::check_reader_limits(10'000'000, 1'048'576, 1ull << 30));
  EXPECT_KOV_ERROR(archive::check_reader_limits(10'000'001, 1, 1), ErrorKind::InvalidInput,
                   "invalid input: too many entries");
  EXPECT_KOV_ERROR(archive::check_reader_limits(1, 1'048'577, 1), ErrorKind::InvalidInput,
                   "invalid input: path too long");
  EXPECT_KOV_ERROR(archive::check_reader_limits(1, 1, (1ull << 30) + 1), ErrorKind::InvalidInput,
                   "invalid input: archive index would exceed 1 GiB");
}

TEST(ArchiveId, DependsOnTimePathsContentsAndSizesOnly) {
  Entry a;
  a.path = "a";
  a.original_size = 3;
  a.sha256_bytes.fill(1);
  const auto base = archive::archive_id(100, std::vector<Entry>{a});
  // Mode, modification time and data offset change, and the id must stay the same.
  Entry moved = a;
  moved.mode = 0700;
  moved.modified_unix = 5;
  moved.data_offset = 999;
  EXPECT_EQ(archive::archive_id(100, std::vector<Entry>{moved}), base);
  // A different time, path or original size each changes the id.
  EXPECT_NE(archive::archive_id(101, std::vector<Entry>{a}), base);
  Entry renamed = a;
  renamed.path = "b";
  EXPECT_NE(archive::archive_id(100, std::vector<Entry>{renamed}), base);
  Entry bigger = a;
  bigger.original_size = 4;
  EXPECT_NE(archive::archive_id(100, std::vector<Entry>{bigger}), base);
}

}  // namespace
