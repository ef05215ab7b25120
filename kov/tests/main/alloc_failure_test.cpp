// Runs kov with the n-th allocation failing, for every n, and checks that each
// run ends like any other error: the ENOMEM line and status 5, never a crash.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "main/driver.hpp"
#include "support/archive_bytes.hpp"

namespace {

// Lives in a MAP_SHARED mapping, so what a forked child counts is still there for the parent after
// the child exits.
struct Counters {
  std::atomic<long> fail_at;  // allocation number that fails; -1 for none
  std::atomic<long> count;
};
Counters* counters = nullptr;  // shared with the forked child

// Numbers allocations from 0 while fail_at is not negative and throws for the one whose number
// equals fail_at. With fail_at 2, the third allocation fails and all later ones succeed. A zero
// size asks malloc for one byte, so a usable pointer comes back.
void* allocate(std::size_t size) {
  if (counters != nullptr && counters->fail_at.load() >= 0 &&
      counters->count.fetch_add(1) == counters->fail_at.load())
    throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every form is replaced, so that no allocation mixes this allocator with the
// library's own (the address sanitizer reports such mismatches).
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The nothrow forms count the same way but report the chosen failure as a null pointer instead of
// an exception.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
// aligned_alloc takes a size that is a multiple of the alignment, so the size is rounded up: 40
// bytes at alignment 32 become 64.
void* operator new(std::size_t size, std::align_val_t align) {
  if (counters != nullptr && counters->fail_at.load() >= 0 &&
      counters->count.fetch_add(1) == counters->fail_at.load())
    throw std::bad_alloc();
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
// Memory from malloc and from aligned_alloc is released with free alike, so every delete form ends
// here.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

struct KovRun {
  int status = -1;
  bool signalled = false;
  std::string out;
  std::string err;
  long allocations = 0;
  std::vector<std::string> left;  // what the run left in its working directory
};

// Rewinds first, since the child's writes moved the file offset it shares with the parent; the
// descriptor is closed once read.
std::string slurp(int fd) {
  std::string text;
  char buffer[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

// Each run works in a fresh directory holding a small input folder "in".
KovRun run_kov(std::vector<std::string> args, long fail_at) {
  const kov_test::TempDir scratch;
  const std::filesystem::path dir = scratch / "work";
  std::filesystem::create_directories(dir / "in" / "sub");
  std::ofstream(dir / "in" / "a.txt") << "some text to compress";
  std::ofstream(dir / "in" / "sub" / "b.txt") << "more";
  // Fresh names in the run's own scratch directory, opened with O_EXCL; the child gets them as its
  // stdout and stderr through dup2.
  const int out = open((scratch / "stdout").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const int err = open((scratch / "stderr").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  counters->count = 0;
  counters->fail_at = -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(99);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Set only now, after argv is built, so the child's own setup is never counted and cannot
    // fail.
    counters->fail_at = fail_at;
    // kov::main ends the process itself through std::exit or std::_Exit, so the child never runs
    // the code below.
    kov::main(static_cast<int>(args.size()), argv.data());
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // Read from the shared mapping: the count the child reached before it exited.
  const long allocations = counters->count;
  counters->fail_at = -1;  // the child set it in the shared counters
  KovRun run;
  run.signalled = WIFSIGNALED(wstatus);
  // A run killed by a signal has no exit status and keeps -1.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.out = slurp(out);
  run.err = slurp(err);
  run.allocations = allocations;
  // Lists everything but the input folder as "name size", for example an archive or a partial file
  // that a failed run left behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename() != "in")
      run.left.push_back(entry.path().filename().string() + " " +
                         std::to_string(entry.file_size()));
  return run;
}

TEST(AllocationFailure, EveryFailingAllocationEndsAsAnIoError) {
  // Anonymous shared memory, so the parent and every forked child see one Counters.
  void* shared =
      mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  counters = new (shared) Counters{{-1}, {0}};

  const std::vector<std::vector<std::string>> lines{{"kov", "--help"},
                                                    {"kov", "help", "create"},
                                                    {"kov", "create", "a", "-o", "x"},
                                                    {"kov", "create", "-o", "out.kov", "in"},
                                                    {"kov", "keygen", "k.kovkey"},
                                                    {"kov", "list", "a", "--json", "--json"},
                                                    {"kov", "--lang", "fr", "nope"}};
  for (const auto& line : lines) {
    SCOPED_TRACE(line[1]);
    // The run with no failure is the reference that each failing run is compared with.
    const KovRun normal = run_kov(line, -1);
    ASSERT_FALSE(normal.signalled);
    long failures = 0;
    for (long n = 0;; ++n) {
      const KovRun run = run_kov(line, n);
      ASSERT_FALSE(run.signalled) << "allocation " << n;
      // The n-th allocation happens only when the count passes n. A count of n or less therefore
      // means every allocation succeeded, and the sweep for this command line is over.
      if (run.allocations <= n) {  // nothing failed: the run is the normal one
        EXPECT_EQ(run.status, normal.status);
        EXPECT_EQ(run.out, normal.out);
        break;
      }
      // Code that can do without the memory (the resources probe falls back
      // to what it knows) may absorb the failure; then the run is the normal one.
      if (run.status == normal.status && run.out == normal.out && run.err == normal.err) continue;
      ++failures;
      // Any run that differs from the reference must be exactly the out-of-memory error: status 5,
      // that one line on stderr and nothing on stdout.
      ASSERT_EQ(run.status, 5) << "allocation " << n << ": " << run.err;
      ASSERT_EQ(run.err, "kov: I/O error: Cannot allocate memory (os error 12)\n")
          << "allocation " << n;
      ASSERT_EQ(run.out, "") << "allocation " << n;
      // A failed creation leaves nothing under either name.
      if (line[1] == "create") {
        EXPECT_EQ(run.left, std::vector<std::string>{}) << "allocation " << n;
      }
    }
    // More than ten failing points per command line, so the sweep went through real error paths.
    EXPECT_GT(failures, 10);
  }
  // Cleared before the mapping goes, so allocate no longer reads it.
  counters = nullptr;
  munmap(shared, sizeof(Counters));
}

// create_into, the public creation that takes its sources as given, in this
// process: an exception that escaped would reach the test.
TEST(AllocationFailure, CreateIntoEndsEveryFailingAllocationAsAnIoError) {
  using kov_core::archive::EntryKind;
  // No fork here: the counters are an ordinary local, and create_into runs in the test's own
  // process.
  Counters local{{-1}, {0}};
  counters = &local;
  const kov_test::TempDir scratch;
  const std::filesystem::path in = scratch / "in";
  std::filesystem::create_directories(in);
  std::ofstream(in / "a.txt") << "some text to compress";
  // The sizes given below match the files: 21 bytes of text and the 5-byte link target "a.txt".
  std::filesystem::create_symlink("a.txt", in / "l");
  const std::vector<kov_core::archive::SourceEntry> sources{
      {in, "in", std::nullopt, 0, EntryKind::Directory},
      {in / "a.txt", "in/a.txt", std::nullopt, 21, EntryKind::File},
      {in / "l", "in/l", "a.txt", 5, EntryKind::Symlink}};
  // Gives a key-file credential of 32 fixed bytes, or the default credential for a plain archive.
  const auto credential_of = [](bool keyed) {
    return keyed ? kov_core::crypto::EncryptionCredential::key_file_secret(
                       kov_core::util::SecretBytes(std::vector<std::uint8_t>(32, 7)))
                       .value()
                 : kov_core::crypto::EncryptionCredential();
  };
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "plain");
    const kov_core::crypto::EncryptionCredential credential = credential_of(keyed);
    // The settings of an archive kov made with that credential.
    const std::filesystem::path model = scratch / "model.kov";
    // Removed so the keyed pass does not meet the plain pass's model.
    std::filesystem::remove(model);
    ASSERT_TRUE(kov_core::archive::create_archive(model, std::vector{in}, {credential_of(keyed)}));
    auto opened = kov_core::archive::Archive::open_with_credential(model, credential);
    ASSERT_TRUE(opened) << opened.error().display();
    const std::filesystem::path out = scratch / "out.kov";
    long failures = 0;
    for (long n = 0;; ++n) {
      // Copied anew for each attempt, so no attempt starts from settings that an earlier one may
      // have changed through the reference.
      kov_core::archive::ArchiveSettings settings = opened->settings();
      local.count = 0;
      local.fail_at = n;
      bool escaped = false;
      kov_core::Result<void> made;
      try {
        made = kov_core::archive::create_into(out, sources, credential, settings,
                                              kov_core::format::VERSION_0_5_0);
      } catch (...) {
        escaped = true;
      }
      // Reset before the assertions, so googletest's own allocations are not failed.
      local.fail_at = -1;
      ASSERT_FALSE(escaped) << "allocation " << n;
      if (local.count <= n) {  // nothing failed
        ASSERT_TRUE(made) << made.error().display();
        break;
      }
      ++failures;
      ASSERT_FALSE(made) << "allocation " << n;
      EXPECT_EQ(made.error().display(), "I/O error: Cannot allocate memory (os error 12)");
      // symlink_status does not follow links, so anything at all under the output name counts,
      // even a dangling link.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(out)))
          << "allocation " << n;
    }
    EXPECT_GT(failures, 10);
    // Removed after the successful run, so the next credential's sweep starts with no output.
    std::filesystem::remove(out);
  }
  counters = nullptr;
}

}  // namespace
