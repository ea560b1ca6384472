/*
 * Runs the process-wide logger from start to stop and reads back the files it leaves, both inside
 * the test process and in a child copy of this binary. A logger can be installed only once per
 * process, and a stopped one does not start again, so each case that installs one needs a process
 * of its own. Records pass the level gate, then the observers, then the filter before they reach
 * the file. Dropping the holder ends the writing, and cases with a background writer must do so
 * before they read the file.
 */
#include "libs/zvk_common/src/log/log.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "libs/platform/posix/spawn.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/log/logger.h"

namespace zvk_common::log {
namespace {

using zvk_testing::ScopedEnv;
using zvk_testing::TempDir;
using zvk_testing::TempHome;

// A newline at the end of the file adds no empty entry, so the count equals the number of records.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(zvk_testing::read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The child mode of this binary: DaemonLogFileByEnvironment starts it as an
// executable named "service" with ZVK_LOG_CHILD set, and it writes three
// records through the daemon's logger and ends before any test runs.
int write_three_records() {
  LoggerHolder holder;
  start_file_logger("service", false, holder);
  // start_file_logger returns nothing; an empty holder is the only sign that it failed.
  if (!holder) return 1;
  LOG_WARN("zvk_common::log", "warned Username {}", 1);
  LOG_INFO("zvk_common::log", "an info record");
  LOG_DEBUG("zvk_common::log", "a debug record");
  return 0;
}

// Runs while static objects are initialised, before main, so a child never reaches the test
// runner. The holder is local to write_three_records and is already gone when exit is called; the
// result becomes the exit status that the parent checks.
[[maybe_unused]] const bool child_mode = [] {
  if (std::getenv("ZVK_LOG_CHILD")) std::exit(write_three_records());
  return false;
}();

TEST(FileLogger, DaemonLogFileByEnvironment) {
  struct Case {
    std::optional<std::string> spec;
    std::vector<std::string> messages;
  };
  const std::string warn = "warned Username 1", info = "an info record", debug = "a debug record";
  // An unset and an unusable specification both fall back to the built-in one, whose default is
  // debug, so all three records appear. The last case names the target of the records and thereby
  // hides info and debug.
  const Case cases[] = {
      {std::nullopt, {warn, info, debug}},
      {"info", {warn, info}},
      {"bogus", {warn, info, debug}},
      {"debug/Username", {warn}},
      {"zvk_common::log=warn", {warn}},
  };
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec.value_or("(unset)"));
    TempDir home;
    std::filesystem::create_directories(home / "bin");
    // The log file takes its base name from argv[0], so starting the binary through this link
    // gives "service_rCURRENT.log" whatever the test binary is called.
    std::filesystem::create_symlink(self, home / "bin/service");
    // Set in the parent for the child to inherit, and renewed for each case.
    ScopedEnv h("HOME", home.path()), child("ZVK_LOG_CHILD", "1"), spec("PELMORA_LOG", c.spec);
    auto run = platform::run_process(home / "bin/service", {}, std::chrono::seconds(30));
    ASSERT_TRUE(run.has_value()) << run.error();
    ASSERT_EQ(run->exit_status, 0) << run->out << run->err;

    auto lines = lines_of(home / "Library/Logs/Pelmora/service/service_rCURRENT.log");
    // Must stop the test on a mismatch, because the loop below indexes the messages by line
    // number.
    ASSERT_EQ(lines.size(), c.messages.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string level, message;
      // The whole line has to match, so stray text before the stamp fails as well.
      ASSERT_TRUE(RE2::FullMatch(lines[i],
                                 R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] )"
                                 R"((WARN|INFO|DEBUG) \[libs/zvk_common/src/log/log_test\.cpp:\d+\] (.*))",
                                 &level, &message))
          << lines[i];
      EXPECT_EQ(message, c.messages[i]);
    }
  }
}

// Takes the filter from the argument, not from the environment. The text must parse, since the
// result is used without a check.
FileLoggerSetup setup_in(const std::string& dir, std::string_view spec, bool asynchronous = false) {
  FileLoggerSetup s;
  s.directory = dir;
  s.base_name = "unit";
  s.asynchronous = asynchronous;
  s.spec = *parse_filter_spec(spec);
  return s;
}

TEST(FileLogger, CaptureSeesEveryRecordWhileTheFileKeepsItsFilter) {
  TempDir dir;
  LoggerHolder holder;
  ASSERT_TRUE(install_file_logger(setup_in(dir.path(), "info"), holder));
  // The gate follows the most verbose level of the filter, here info.
  EXPECT_FALSE(level_enabled(Level::Debug));
  unsigned shown_line = 0;
  {
    // While an observer is present the gate is open up to trace, so the debug record is submitted;
    // the filter then keeps it out of the file.
    Capture capture;
    EXPECT_TRUE(level_enabled(Level::Trace));
    LOG_DEBUG("t", "hidden from the file");
    // The file line must show where LOG_INFO stands, so this statement has to stay directly above
    // it.
    shown_line = __LINE__ + 1;
    LOG_INFO("t", "shown");
    EXPECT_TRUE(capture.contains("hidden from the file"));
    EXPECT_TRUE(capture.contains("shown"));
  }
  // With the last observer gone, the gate returns to the level of the filter.
  EXPECT_FALSE(level_enabled(Level::Debug));
  EXPECT_TRUE(level_enabled(Level::Info));
  auto lines = lines_of(dir / "unit_rCURRENT.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("] INFO [libs/zvk_common/src/log/log_test.cpp:" + std::to_string(shown_line) +
                                 "] shown"))
      << lines[0];
}

TEST(FileLogger, CaptureWorksBeforeTheLoggerStarts) {
  Capture capture;
  // Without the capture the gate would stand at info before the start and refuse this record.
  LOG_TRACE("t", "before start {}", 5);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Trace);
  EXPECT_EQ(records[0].target, "t");
  EXPECT_EQ(records[0].message, "before start 5");
}

TEST(FileLogger, StartsOnceAndStopsWithItsHolder) {
  zvk_testing::TempHome home;
  TempDir dir;
  LoggerHolder first, second;
  ASSERT_TRUE(install_file_logger(setup_in(dir.path(), "info"), first));
  // Refused before any file is opened, because the first logger holds the only place.
  EXPECT_FALSE(install_file_logger(setup_in(dir.path(), "trace"), second));
  EXPECT_FALSE(second);
  // Passes the once flag, which the direct installs do not touch, and is then refused by the
  // running logger; the check on the home directory shows that nothing was created.
  start_file_logger("other", false, second);
  EXPECT_FALSE(second);
  EXPECT_FALSE(zvk_testing::file_exists(home / "Library/Logs/Pelmora/other"));
  LOG_INFO("t", "one");
  first.reset();
  // Stopping sets the gate to off, so even an error is dropped.
  LOG_ERROR("t", "after the holder is gone");
  EXPECT_EQ(lines_of(dir / "unit_rCURRENT.log").size(), 1u);
}

TEST(FileLogger, AsynchronousWriterKeepsOrderAndFlushesWhenStopped) {
  TempDir dir;
  LoggerHolder holder;
  ASSERT_TRUE(install_file_logger(setup_in(dir.path(), "debug", true), holder));
  // One queue and one writer thread keep the records in the order of submission.
  for (int i = 0; i < 2000; ++i) LOG_INFO("t", "record {}", i);
  // Waits for the writer to empty its queue; reading the file earlier could miss records.
  holder.reset();
  auto lines = lines_of(dir / "unit_rCURRENT.log");
  ASSERT_EQ(lines.size(), 2000u);
  for (int i = 0; i < 2000; ++i) EXPECT_TRUE(lines[i].ends_with("] record " + std::to_string(i))) << lines[i];
}

TEST(FileLogger, DirectoryOfTheLogFiles) {
  TempHome home;
  // A relative name goes below the log directory of the home, an empty one means that directory
  // itself, and an absolute one is used unchanged.
  EXPECT_EQ(log_files_directory("service"), home / "Library/Logs/Pelmora/service");
  EXPECT_EQ(log_files_directory(""), home / "Library/Logs/Pelmora");
  EXPECT_EQ(log_files_directory("/var/log/elsewhere"), "/var/log/elsewhere");
}

TEST(FileLogger, AbsoluteNamePutsTheFilesThere) {
  TempHome home;
  TempDir elsewhere;
  LoggerHolder holder;
  start_file_logger(elsewhere / "logs", false, holder);
  ASSERT_TRUE(holder);
  LOG_WARN("t", "here");
  holder.reset();
  // Searched by suffix, because the base name comes from the name of the test binary.
  bool found = false;
  for (auto& e : std::filesystem::directory_iterator(elsewhere / "logs"))
    found |= e.path().filename().string().ends_with("_rCURRENT.log");
  EXPECT_TRUE(found);
  // An absolute name must not create the default directory as a side effect.
  EXPECT_FALSE(std::filesystem::exists(home / "Library/Logs"));
}

}  // namespace
}  // namespace zvk_common::log
