/*
 * Exercises log line formatting and the rotating file against real temporary directories, with
 * record times passed in so that no case has to wait for the clock. Cases that depend on local
 * time first fix it with Zone, since printed stamps, rotated names and day boundaries all follow
 * it. They then open a RotatingFile, write records and compare the directory listing and file
 * contents. Zone changes the environment of the whole process, so it has to stay alive until the
 * last write that depends on it.
 */
#include "libs/zvk_common/src/log/file_sink.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <time.h>

#include <filesystem>
#include <set>

#include "libs/testing/testing.h"

namespace zvk_common::log {
namespace {

using namespace std::chrono;
using zvk_testing::read_file;
using zvk_testing::TempDir;

// A fixed zone for the test; localtime_r does not re-read TZ by itself.
class Zone {
 public:
  explicit Zone(const char* tz) {
    // The variable must be in place before tzset reads it.
    env_.emplace("TZ", tz);
    ::tzset();
  }
  ~Zone() {
    // Ended by hand because a member is destroyed only after the destructor body; tzset would then
    // still read the zone of the test.
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<zvk_testing::ScopedEnv> env_;
};

// Calendar fields are counted in UTC whatever Zone is active, so one instant can be checked under
// several zones.
WallClock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, int us = 0) {
  return sys_days(year_month_day(year(y), month(m), day(d))) + hours(hh) + minutes(mm) + seconds(ss) +
         microseconds(us);
}

// A set, because directory iteration has no defined order.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(LogLine, FormatWithZoneOffsets) {
  struct Case {
    const char* tz;
    const char* expected;
  };
  // POSIX zone strings count hours west of Greenwich, so their sign is the reverse of the printed
  // offset: "XYZ-05:30" turns 05:06 UTC into 10:36 +05:30, and "XYZ+03" turns it into 02:06
  // -03:00.
  const Case cases[] = {
      {"UTC0", "[2026-03-04 05:06:07.000089 +00:00] WARN [a/b.cpp:12] text here\n"},
      {"XYZ-05:30", "[2026-03-04 10:36:07.000089 +05:30] WARN [a/b.cpp:12] text here\n"},
      {"XYZ+03", "[2026-03-04 02:06:07.000089 -03:00] WARN [a/b.cpp:12] text here\n"},
  };
  for (const auto& c : cases) {
    Zone zone(c.tz);
    EXPECT_EQ(format_line(utc(2026, 3, 4, 5, 6, 7, 89), Level::Warn, "a/b.cpp", 12, "text here"), c.expected);
  }
  Zone zone("UTC0");
  // An empty source path still fills its brackets, and a whole second still prints six fraction
  // digits.
  EXPECT_EQ(format_line(utc(2026, 1, 2, 3, 4, 5), Level::Error, "", 0, "m"),
            "[2026-01-02 03:04:05.000000 +00:00] ERROR [<unnamed>:0] m\n");
}

TEST(LogLine, SourcePathIsShownRelativeToTheTree) {
  EXPECT_EQ(shown_source_path(__FILE__), "libs/zvk_common/src/log/file_sink_test.cpp");
  // A path outside the tree stays as it is; a null path becomes empty, which format_line prints as
  // "<unnamed>".
  EXPECT_EQ(shown_source_path("/elsewhere/x.cpp"), "/elsewhere/x.cpp");
  EXPECT_EQ(shown_source_path(nullptr), "");
}

TEST(RotatingFile, RotatesPastTheSizeLimitUnderTheTimeOfRotation) {
  Zone zone("UTC0");
  TempDir dir;
  RotatingFile file(dir.path() + "/logs", "service", RotationPolicy{10, 90});
  ASSERT_TRUE(file.open().has_value());
  auto t = utc(2026, 5, 6, 7, 8, 9);
  file.write(t, "0123456789\n");  // 11 bytes: past the limit
  // The limit is tested before a record is appended, so the record that crosses it stays in the
  // current file and the next one rotates.
  EXPECT_EQ(names_in(dir / "logs"), std::set<std::string>{"service_rCURRENT.log"});
  // The 11 bytes already written trigger the first rotation. "second" and "third" then make 7 + 6
  // = 13 bytes, so "fourth" rotates again within the same second and needs the restart suffix to
  // keep the earlier file from being overwritten.
  file.write(t + seconds(1), "second\n");
  file.write(t + seconds(1), "third\n");
  file.write(t + seconds(1), "fourth\n");  // same second as the previous rotation
  EXPECT_EQ(names_in(dir / "logs"),
            (std::set<std::string>{"service_rCURRENT.log", "service_r2026-05-06_07-08-10.log",
                                   "service_r2026-05-06_07-08-10.restart-0001.log"}));
  EXPECT_EQ(read_file(dir / "logs/service_r2026-05-06_07-08-10.log"), "0123456789\n");
  EXPECT_EQ(read_file(dir / "logs/service_r2026-05-06_07-08-10.restart-0001.log"), "second\nthird\n");
  EXPECT_EQ(read_file(dir / "logs/service_rCURRENT.log"), "fourth\n");
}

// A rotated name too long for the file system makes link() fail for real.
// The file keeps every record, and the next try waits for the next size step
// or the next day instead of coming with every record.
TEST(RotatingFile, AFailedRotationBacksOffUntilTheNextSizeStepOrDay) {
  Zone zone("UTC0");
  TempDir dir;
  // With the usual limit of 255 bytes for a name, the current name takes 240 + 13 = 253 and the
  // rotated one 240 + 25 = 265.
  const std::string base(240, 'b');  // "<base>_rCURRENT.log" fits in a name, the rotated name does not
  RotatingFile file(dir.path(), base, RotationPolicy{10, 90});
  ASSERT_TRUE(file.open().has_value());
  auto t = utc(2026, 5, 6, 7, 8, 9);
  file.write(t, "0123456789\n");  // 11 bytes: past the limit
  std::string expected = "0123456789\n";
  for (int i = 0; i < 5; ++i) {
    file.write(t, "x\n");  // the first write tries and fails; the others wait: size 13..21
    expected += "x\n";
  }
  // The five writes found 11, 13, 15, 17 and 19 bytes in the file, and only the first of them
  // tried.
  EXPECT_EQ(file.failed_rotations(), 1u);
  file.write(t, "y\n");  // 21 bytes have passed the step of 11 + 10: tried once more
  file.write(t, "y\n");
  expected += "y\ny\n";
  EXPECT_EQ(file.failed_rotations(), 2u);
  file.write(t + std::chrono::hours(24), "next day\n");  // a new day tries again at once
  expected += "next day\n";
  EXPECT_EQ(file.failed_rotations(), 3u);
  EXPECT_EQ(read_file(file.current_path()), expected);
  // A failed try leaves no second file behind.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{base + "_rCURRENT.log"});
}

TEST(RotatingFile, RotatesAtTheFirstRecordOfANewDay) {
  Zone zone("XYZ-02");  // local midnight is 22:00 UTC
  TempDir dir;
  RotatingFile file(dir.path(), "app");
  ASSERT_TRUE(file.open().has_value());
  file.write(utc(2026, 5, 6, 21, 59, 59), "late\n");
  // The last microsecond before local midnight still belongs to the old day.
  file.write(utc(2026, 5, 6, 21, 59, 59, 999999), "later\n");
  EXPECT_EQ(names_in(dir.path()).size(), 1u);
  file.write(utc(2026, 5, 6, 22, 0, 1), "next day\n");
  // The rotated file is named after the moment of rotation in local time, so records of 6 May end
  // up under a 7 May name.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"app_rCURRENT.log", "app_r2026-05-07_00-00-01.log"}));
  EXPECT_EQ(read_file(dir / "app_r2026-05-07_00-00-01.log"), "late\nlater\n");
  EXPECT_EQ(read_file(dir / "app_rCURRENT.log"), "next day\n");
}

TEST(RotatingFile, FileLeftFromAnEarlierDayIsRotatedFirst) {
  Zone zone("UTC0");
  TempDir dir;
  zvk_testing::write_file(dir / "app_rCURRENT.log", "old\n");
  auto yesterday = utc(2026, 5, 5, 12, 0, 0);
  timeval times[2];
  // utimes takes the access time first and the modification time second; both move back a day so
  // that the file looks like yesterday's.
  times[0].tv_sec = times[1].tv_sec = system_clock::to_time_t(yesterday);
  times[0].tv_usec = times[1].tv_usec = 0;
  ASSERT_EQ(::utimes((dir / "app_rCURRENT.log").c_str(), times), 0);

  RotatingFile file(dir.path(), "app");
  ASSERT_TRUE(file.open().has_value());
  // The name of the rotated file below shows that the time of this record is used, not the time of
  // the old file.
  file.write(utc(2026, 5, 6, 1, 0, 0), "new\n");
  EXPECT_EQ(read_file(dir / "app_r2026-05-06_01-00-00.log"), "old\n");
  EXPECT_EQ(read_file(dir / "app_rCURRENT.log"), "new\n");
}

TEST(RotatingFile, The91stRotatedFileRemovesTheOldest) {
  Zone zone("UTC0");
  TempDir dir;
  // The names run from 00-00-00 to 00-01-29, one second apart, so the oldest file is known
  // exactly.
  for (int i = 0; i < 90; ++i)
    zvk_testing::write_file(dir / fmt::format("service_r2025-01-01_00-{:02}-{:02}.log", i / 60, i % 60), "x\n");
  // Not ours, or not rotated files: never removed.
  for (const char* other : {"service_rnotastamp.log", "other_r2000-01-01_00-00-00.log", "service.log", "notes.txt"})
    zvk_testing::write_file(dir / other, "keep\n");

  RotatingFile file(dir.path(), "service", RotationPolicy{1, 90});
  ASSERT_TRUE(file.open().has_value());
  // The first record goes into an empty file; the second finds 3 bytes against a limit of 1 and
  // makes the 91st rotated file.
  file.write(utc(2026, 1, 1, 0, 0, 0), "ab\n");
  file.write(utc(2026, 1, 1, 0, 0, 1), "cd\n");

  auto names = names_in(dir.path());
  EXPECT_FALSE(names.contains("service_r2025-01-01_00-00-00.log"));
  EXPECT_TRUE(names.contains("service_r2025-01-01_00-00-01.log"));
  EXPECT_TRUE(names.contains("service_r2026-01-01_00-00-01.log"));
  std::size_t rotated = 0;
  for (const auto& n : names) rotated += file.is_rotated_name(n);
  // 90 old files plus one new less one removed; the current file and the four others do not count
  // as rotated.
  EXPECT_EQ(rotated, 90u);
  for (const char* other : {"service_rnotastamp.log", "other_r2000-01-01_00-00-00.log", "service.log", "notes.txt"})
    EXPECT_TRUE(names.contains(other)) << other;
}

TEST(RotatingFile, RefusesASymlinkInPlaceOfTheCurrentFile) {
  TempDir dir;
  // The target exists, so the refusal cannot come from a dangling link.
  zvk_testing::write_file(dir / "target", "");
  std::filesystem::create_symlink(dir / "target", dir / "app_rCURRENT.log");
  RotatingFile file(dir.path(), "app");
  EXPECT_FALSE(file.open().has_value());
}

}  // namespace
}  // namespace zvk_common::log
