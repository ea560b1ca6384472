/*
 * Runs the pid file and socket directory functions against real files in temporary directories.
 * The pid tests cover which contents are accepted and which kinds of file are refused. The removal
 * tests share one open directory descriptor and place files outside it to prove that links are not
 * followed. The last group creates or damages a directory, then checks its final mode and whether
 * a repair was reported.
 */
#include "src/ipc/ipc_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "libs/testing/needs.h"
#include "libs/testing/testing.h"

namespace vodozarezuv::ipc::ipc_fs {
namespace {

using zvk_testing::TempDir;

// One pid file content with the number expected from it. The name also ends the generated test
// name, so it must be unique within the list.
struct PidCase {
  const char* name;
  std::string content;
  std::optional<std::uint32_t> expected;
};
// GoogleTest finds this by argument type and then prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const PidCase& c, std::ostream* os) { *os << c.name; }

class PidFileReading : public ::testing::TestWithParam<PidCase> {};

TEST_P(PidFileReading, GivesOnlyANonZeroNumberWithinTheFirst64Bytes) {
  TempDir dir;
  const std::string socket = dir / "ipc_service";
  zvk_testing::write_file(pid_file_path(socket), GetParam().content, 0600);
  EXPECT_EQ(read_ipc_pid_file(socket), GetParam().expected);
}

// The limits worked out: 4294967296 is 2^32, one more than 32 bits hold. Seventy ones are cut to
// 64 digits, still far too large. After 64 spaces the 9 is the 65th byte, so it is never read and
// trimming leaves an empty text. "12 13" fails because trimming takes nothing from the middle.
INSTANTIATE_TEST_SUITE_P(
    Contents, PidFileReading,
    ::testing::Values(PidCase{"plain", "4242", 4242}, PidCase{"spaces_and_line_feed", "  4242\n", 4242},
                      PidCase{"plus_sign", "+17", 17}, PidCase{"zero", "0", std::nullopt},
                      PidCase{"letters", "12ab", std::nullopt}, PidCase{"empty", "", std::nullopt},
                      PidCase{"negative", "-5", std::nullopt}, PidCase{"beyond_32_bits", "4294967296", std::nullopt},
                      PidCase{"digits_past_64_bytes", std::string(70, '1'), std::nullopt},
                      PidCase{"number_behind_64_bytes_of_space", std::string(64, ' ') + "9", std::nullopt},
                      PidCase{"two_numbers", "12 13", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Each is refused at a different step: the link and the missing file already fail to open, while
// the directory opens read-only and is turned down by the regular-file check. The argument is the
// socket path, so "real" reads real.pid.
TEST(PidFileReading, RefusesLinksDirectoriesAndMissingFiles) {
  TempDir dir;
  zvk_testing::write_file(dir / "real.pid", "4242", 0600);
  ASSERT_EQ(::symlink((dir / "real.pid").c_str(), (dir / "linked.pid").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "dir.pid").c_str(), 0700), 0);
  EXPECT_EQ(read_ipc_pid_file(dir / "real"), 4242u);
  EXPECT_EQ(read_ipc_pid_file(dir / "linked"), std::nullopt);
  EXPECT_EQ(read_ipc_pid_file(dir / "dir"), std::nullopt);
  EXPECT_EQ(read_ipc_pid_file(dir / "missing"), std::nullopt);
}

TEST(PidFileWriting, HoldsExactlyThePidWithMode0600) {
  TempDir dir;
  const std::string socket = dir / "ipc_x";
  // The old text is longer than any pid, so a missing truncation would leave its tail behind the
  // new digits. Mode 0644 shows that the explicit chmod is needed, since the mode given to open
  // counts only for a file it creates.
  zvk_testing::write_file(pid_file_path(socket), "99999999999 and a longer old text", 0644);
  ASSERT_TRUE(write_ipc_pid_file(socket));
  EXPECT_EQ(zvk_testing::read_file(pid_file_path(socket)), std::to_string(::getpid()));
  EXPECT_EQ(zvk_testing::file_mode(pid_file_path(socket)), 0600u);
}

// The refusal comes from open itself, before the chmod and the truncation, so the target's content
// is untouched.
TEST(PidFileWriting, RefusesALinkAndLeavesItsTargetAlone) {
  TempDir dir;
  const std::string socket = dir / "ipc_x";
  zvk_testing::write_file(dir / "target", "keep", 0644);
  ASSERT_EQ(::symlink((dir / "target").c_str(), pid_file_path(socket).c_str()), 0);
  auto written = write_ipc_pid_file(socket);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().text().starts_with("failed to open pid file with no-follow '" + pid_file_path(socket) + "': "))
      << written.error().text();
  EXPECT_EQ(zvk_testing::read_file(dir / "target"), "keep");
}

// Root may open the file whatever its mode, so only the owner comparison can refuse it. That
// comparison stands before the truncation, which is why the old "1" must still be there.
TEST(PidFileWriting, RefusesAFileOfAnotherOwner) {
  ZVK_REQUIRE_ROOT("to give a file away");
  TempDir dir;
  const std::string socket = dir / "ipc_x";
  zvk_testing::write_file(pid_file_path(socket), "1", 0600);
  ASSERT_EQ(::chown(pid_file_path(socket).c_str(), 65534, 65534), 0);
  auto written = write_ipc_pid_file(socket);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(),
            "pid file owner mismatch: expected uid 0, got 65534 for '" + pid_file_path(socket) + "'");
  EXPECT_EQ(zvk_testing::read_file(pid_file_path(socket)), "1");
}

// Holds the directory open for the whole test, as removal works relative to a descriptor. TearDown
// runs before the members are destroyed, so the descriptor is closed before dir_ goes.
class EntryRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = open_dir_no_follow(dir_.path());
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }
  TempDir dir_;
  int fd_ = -1;
};

// A link to a directory is judged as a link, so it is unlinked like a file and not removed as a
// directory. The name "never-there" covers the rule that a missing entry counts as success.
TEST_F(EntryRemoval, RemovesFilesEmptyDirectoriesAndLinksButNeverALinkTarget) {
  TempDir outside;
  zvk_testing::write_file(outside / "victim", "keep", 0644);
  zvk_testing::write_file(dir_ / "file", "x", 0600);
  ASSERT_EQ(::mkdir((dir_ / "empty").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((outside / "victim").c_str(), (dir_ / "link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir_ / "dirlink").c_str()), 0);
  for (const char* name : {"file", "empty", "link", "dirlink", "never-there"}) {
    EXPECT_TRUE(remove_ipc_parent_entry(fd_, dir_.path(), name)) << name;
    EXPECT_FALSE(zvk_testing::file_exists(dir_ / name)) << name;
  }
  EXPECT_EQ(zvk_testing::read_file(outside / "victim"), "keep");
}

TEST_F(EntryRemoval, RefusesNamesWithSlashOrNul) {
  auto slash = remove_ipc_parent_entry(fd_, dir_.path(), "../x");
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().text(),
            "invalid ipc parent entry name (contains '/'): parent=" + dir_.path() + ", entry=../x");
  // The explicit length 3 keeps the NUL and the b in the view; built from the literal alone it
  // would end after "a".
  auto nul = remove_ipc_parent_entry(fd_, dir_.path(), std::string_view("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().text().starts_with("invalid ipc parent entry name: parent=" + dir_.path()));

}

// Removing "full" directly fails because it is not empty, which starts the descriptor-based walk.
// The tree has nested levels, an empty directory and links to a file and to a directory, so both
// the descent and the climb back are exercised.
TEST_F(EntryRemoval, EmptiesAFullDirectoryWithoutFollowingTheLinksInIt) {
  TempDir outside;
  zvk_testing::write_file(outside / "victim", "keep", 0644);
  zvk_testing::write_file(outside / "sub/inner", "keep", 0644);
  zvk_testing::write_file(dir_ / "full/a/b/c/file", "x", 0600);
  zvk_testing::write_file(dir_ / "full/top", "x", 0600);
  ASSERT_EQ(::mkdir((dir_ / "full/a/empty").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((outside / "victim").c_str(), (dir_ / "full/a/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir_ / "full/a/b/dirlink").c_str()), 0);
  // Mode 0500 lacks the write bit, so an ordinary user could not delete entries in full/a until
  // the walk sets it to 0700.
  ASSERT_EQ(::chmod((dir_ / "full/a").c_str(), 0500), 0);  // its owner shut it; we take it over

  EXPECT_TRUE(remove_ipc_parent_entry(fd_, dir_.path(), "full"));
  EXPECT_FALSE(zvk_testing::file_exists(dir_ / "full"));
  EXPECT_EQ(zvk_testing::read_file(outside / "victim"), "keep");
  EXPECT_EQ(zvk_testing::read_file(outside / "sub/inner"), "keep");
}

// One starting state of the directory with the mode and the repair report expected after securing
// it.
struct DirCase {
  const char* name;
  std::string postfix;
  mode_t existing_mode;  // 0: the directory does not exist
  mode_t umask_bits;
  mode_t expected_mode;
  bool expected_repair;
};
void PrintTo(const DirCase& c, std::ostream* os) { *os << c.name; }

class ParentDirModes : public ::testing::TestWithParam<DirCase> {};

TEST_P(ParentDirModes, EndsWithTheWantedModeAndReportsRepairs) {
  const auto& c = GetParam();
  TempDir base;
  const std::string dir = base / "ipcdir";
  if (c.existing_mode) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // A separate chmod because the mode given to mkdir is filtered by the umask; chmod sets
    // exactly the bits of the case, the sticky bit included.
    ASSERT_EQ(::chmod(dir.c_str(), c.existing_mode), 0);
  }
  // The umask belongs to the whole process, so it is put back before the assertions, which may
  // leave the test early.
  mode_t old = ::umask(c.umask_bits);
  auto repaired = secure_ipc_parent_dir(dir, c.postfix);
  ::umask(old);
  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_EQ(*repaired, c.expected_repair);
  EXPECT_EQ(zvk_testing::file_mode(dir), c.expected_mode);
}

// With mask 022 a fresh 0711 directory keeps all its bits, so nothing is repaired. With mask 077
// mkdir yields 0711 & ~077 = 0700, the mode has to be set again, and even a new directory reports
// a repair. 01711 differs from 0711 only in the sticky bit, which is part of the comparison.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParentDirModes,
    ::testing::Values(DirCase{"fresh_protected", "_service", 0, 022, 0711, false},
                      DirCase{"fresh_private", "", 0, 022, 0700, false},
                      DirCase{"fresh_under_a_mask_that_strips_bits", "_uinput_a", 0, 077, 0711, true},
                      DirCase{"too_open_protected", "_service", 0755, 022, 0711, true},
                      DirCase{"too_open_private", "_x", 0711, 022, 0700, true},
                      DirCase{"sticky_bit_counts", "_service", 01711, 022, 0711, true},
                      DirCase{"already_right", "_service", 0711, 022, 0711, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vodozarezuv::ipc::ipc_fs
