/*
 * Exercises the atomic writer against real temporary directories, checking after each run both the
 * content of the target and the names left beside it. Success, taken temporary names and a missing
 * directory use the real system calls. The step failures use a table of wrappers that read two
 * globals, the step to fail and the errno to report, so these must be set before each write.
 * Wrappers for the other steps pass through, which means a failing run has really done everything
 * that comes before its step.
 */
#include "libs/platform/posix/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "libs/testing/testing.h"

namespace platform {
namespace {

// Sorted because directory iteration has no fixed order, so the result can be compared with a
// literal list.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The system's calls, with the one step under test failing.
AtomicWriteStep g_failing;
// The errno the failing step reports; 0 is meaningful only for the write step, where it stands for
// a write that takes no bytes.
int g_err;
// The comma expression sets errno and then yields -1, as a failing system call would.
int fail_fchmod(int fd, mode_t m) { return g_failing == AtomicWriteStep::SetMode ? (errno = g_err, -1) : ::fchmod(fd, m); }
ssize_t fail_write(int fd, const void* p, std::size_t n) {
  if (g_failing != AtomicWriteStep::Write) return ::write(fd, p, n);
  // Half of it first, so a partial temporary exists when the failure comes.
  static bool first = true;
  // For the 32-byte text used below, the first call really writes 16 bytes and the writer comes
  // back with the other 16, which then fail. A one-byte buffer cannot be halved and fails at once.
  if (first && n > 1) {
    first = false;
    return ::write(fd, p, n / 2);
  }
  // Rearmed before failing, so the next case that fails the write starts with a partial write
  // again.
  first = true;
  if (g_err == 0) return 0;
  errno = g_err;
  return -1;
}
int fail_fsync(int fd) { return g_failing == AtomicWriteStep::Sync ? (errno = g_err, -1) : ::fsync(fd); }
int fail_rename(const char* a, const char* b) {
  return g_failing == AtomicWriteStep::Rename ? (errno = g_err, -1) : ::rename(a, b);
}

TEST(AtomicFile, ReplacesTheTargetWholeWithItsFinalMode) {
  zvk_testing::TempDir dir;
  const std::string target = dir / "f";
  zvk_testing::write_file(target, "old content, longer than the new", 0600);
  ::mode_t old_mask = ::umask(077);
  // The 077 mask would cut a creation mode of 0644 down to 0600, so the mode check below passes
  // only if the writer sets the mode after the open.
  auto r = write_file_atomically(target, "new", 0644);
  ::umask(old_mask);
  ASSERT_TRUE(r);
  EXPECT_EQ(zvk_testing::read_file(target), "new");
  EXPECT_EQ(zvk_testing::file_mode(target), 0644u);  // the umask does not narrow it
  // Only the target remains, so the temporary was renamed and not copied.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});

  // A link planted at the target is replaced, its destination left alone.
  zvk_testing::write_file(dir / "victim", "keep");
  std::filesystem::remove(target);
  std::filesystem::create_symlink(dir / "victim", target);
  // rename acts on the link itself and does not follow it, so the link gives way to a regular
  // file.
  ASSERT_TRUE(write_file_atomically(target, "regular", 0600));
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  EXPECT_EQ(zvk_testing::read_file(dir / "victim"), "keep");
}

TEST(AtomicFile, ATakenTemporaryNameIsNeverOpenedThroughOrRemoved) {
  zvk_testing::TempDir dir;
  const std::string target = dir / "f";
  zvk_testing::write_file(dir / "victim", "keep");
  // The first temporary name is already a link to the victim; opening through it would truncate or
  // overwrite that file.
  std::filesystem::create_symlink(dir / "victim", dir / "t1");
  AtomicWriteOptions options;
  // Predictable names, t1 then t2, replace the default ones so that the test can occupy the first
  // in advance.
  options.temp_path = [&](std::uint64_t attempt) { return dir / std::string("t").append(std::to_string(attempt)); };
  ASSERT_TRUE(write_file_atomically(target, "x", 0600, options));  // t1 is taken, t2 is used
  EXPECT_EQ(zvk_testing::read_file(dir / "victim"), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "t1"));
  EXPECT_EQ(zvk_testing::read_file(target), "x");

  options.max_attempts = 1;  // only t1 may be used, and it is taken
  auto r = write_file_atomically(target, "y", 0600, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, AtomicWriteStep::Open);
  EXPECT_EQ(r.error().text(), "File exists (os error 17)");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "t1"));  // not ours, so not removed
  EXPECT_EQ(zvk_testing::read_file(target), "x");
}

TEST(AtomicFile, AFailureAtAnyStepKeepsTheOldFileAndLeavesNoTemporary) {
  struct Case {
    AtomicWriteStep step;
    int err;
    std::string text;
  };
  // Write appears twice because a failing errno and a zero-byte write take different branches in
  // the writer and give different texts.
  const Case cases[] = {
      {AtomicWriteStep::SetMode, EPERM, "Operation not permitted (os error 1)"},
      {AtomicWriteStep::Write, ENOSPC, "No space left on device (os error 28)"},
      {AtomicWriteStep::Write, 0, "failed to write whole buffer"},
      {AtomicWriteStep::Sync, EIO, "Input/output error (os error 5)"},
      {AtomicWriteStep::Rename, EXDEV, "Invalid cross-device link (os error 18)"},
  };
  // Open stays the system's own, so each case has a real temporary to clean up.
  const AtomicWriteOps ops{system_atomic_write_ops().open, fail_fchmod, fail_write, fail_fsync, fail_rename};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    zvk_testing::TempDir dir;
    const std::string target = dir / "list.plist";
    zvk_testing::write_file(target, "the previous list", 0644);
    g_failing = c.step;
    g_err = c.err;
    AtomicWriteOptions options;
    options.ops = &ops;
    auto r = write_file_atomically(target, "the next list, which never lands", 0644, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, c.step);
    EXPECT_EQ(r.error().err, c.err);
    EXPECT_EQ(r.error().text(), c.text);
    // The error still names the temporary although the file itself has been removed by now.
    EXPECT_TRUE(r.error().temp_path.starts_with(target + ".tmp.")) << r.error().temp_path;
    EXPECT_EQ(zvk_testing::read_file(target), "the previous list");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.plist"});
  }
}

TEST(AtomicFile, AMissingDirectoryFailsAtOpen) {
  zvk_testing::TempDir dir;
  // The parent directories do not exist, and the writer does not create them.
  auto r = write_file_atomically(dir / "no/such/f", "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, AtomicWriteStep::Open);
  EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace platform
