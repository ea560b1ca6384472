/*
 * Runs run_process against real /bin/sh children and checks how each run ends: at the time limit,
 * by exit, by signal or by failure to start. The first test sends a table of rows through one
 * loop, which clears the shared pid file, times the call and hands the result to the row's own
 * check. Scripts write a pid to that file so that the check can look the process up in /proc
 * afterwards. The second test covers output on both streams that is too large for a pipe.
 */
#include "libs/platform/posix/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "libs/testing/testing.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Gone, or a zombie waiting for whoever adopted it: either way no longer running.
bool stopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The command name stands in parentheses and may hold a ')' itself, so the last one counts. The
  // state letter follows after one space: in "42 (sh) Z 1" the ')' is at index 6 and the state at
  // 8.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Looks up to 100 times, 10 ms apart, so about one second in all, since a killed process can take
// a moment to leave the process table.
bool stops_soon(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (stopped(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Gives 0 when the file is missing or does not begin with a number.
pid_t pid_in(const std::string& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Each row runs under a 300 ms limit and must come back within 400 ms with
// whatever it started no longer running.
TEST(RunProcess, EndsWithinItsLimitAndLeavesNothingRunning) {
  zvk_testing::TempDir dir;
  const std::string pids = dir / "pids";
  zvk_testing::write_file(dir / "plain", "#!/bin/sh\necho never\n", 0644);
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> args;
    std::function<void(const std::expected<ProcessOutput, std::string>&)> check;
  };
  const Case cases[] = {
      {"closes its pipes early, then sleeps past the limit", "/bin/sh",
       {"-c", "echo $$ > " + pids + "; exec >&- 2>&-; exec sleep 10"},
       [&](const auto& r) {
         // The last exec replaces the shell but keeps its pid, so the pid written by echo $$ is
         // that of the sleep.
         ASSERT_TRUE(r) << r.error();
         EXPECT_TRUE(r->timed_out);
         EXPECT_EQ(r->term_signal, SIGKILL);
         EXPECT_EQ(r->exit_status, -1);
         EXPECT_TRUE(stops_soon(pid_in(pids)));
       }},
      {"a grandchild holds stdout after the child has exited", "/bin/sh",
       {"-c", "sleep 10 & echo $! > " + pids + "; echo finished"},
       [&](const auto& r) {
         ASSERT_TRUE(r) << r.error();
         EXPECT_FALSE(r->timed_out);
         EXPECT_EQ(r->exit_status, 0);
         // The grandchild still holds the write end of stdout, so end of file cannot mark the end
         // of this run; the exit of the child has to.
         EXPECT_EQ(r->out, "finished\n");
         // Not ours to end: the tool left it running on purpose.
         pid_t grandchild = pid_in(pids);
         // Must hold before the kill below: a pid of 0 would signal the test's own process group.
         ASSERT_GT(grandchild, 0);
         EXPECT_FALSE(stopped(grandchild));
         ::kill(grandchild, SIGKILL);
       }},
      {"a grandchild and the child both outlive the limit", "/bin/sh",
       {"-c", "sleep 10 & echo $! > " + pids + "; echo started; exec sleep 10"},
       [&](const auto& r) {
         ASSERT_TRUE(r) << r.error();
         EXPECT_TRUE(r->timed_out);
         EXPECT_EQ(r->out, "started\n");  // what came before the limit is kept
         EXPECT_TRUE(stops_soon(pid_in(pids)));  // the whole group was killed
       }},
      {"killed by a signal", "/bin/sh", {"-c", "echo partial >&2; kill -TERM $$"},
       [&](const auto& r) {
         ASSERT_TRUE(r) << r.error();
         EXPECT_FALSE(r->timed_out);
         EXPECT_EQ(r->term_signal, SIGTERM);
         EXPECT_EQ(r->exit_status, -1);
         EXPECT_EQ(r->err, "partial\n");
       }},
      {"exits with a status", "/bin/sh", {"-c", "printf out; printf err >&2; exit 3"},
       [&](const auto& r) {
         ASSERT_TRUE(r) << r.error();
         EXPECT_EQ(r->exit_status, 3);
         EXPECT_EQ(r->term_signal, 0);
         EXPECT_EQ(r->out, "out");
         EXPECT_EQ(r->err, "err");
       }},
      {"a path that is not executable", dir / "plain", {},
       [&](const auto& r) {
         // The file was written with mode 0644, which has no execute bit, so the failure comes
         // from starting it and not from a shell.
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error(), "Permission denied (os error 13)");
       }},
      {"a tool that does not exist", "/nonexistent/zvk-tool", {},
       [&](const auto& r) {
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a check could read the pid that an earlier row left behind.
    std::filesystem::remove(pids);
    auto start = std::chrono::steady_clock::now();
    auto r = run_process(c.path, c.args, 300ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 400ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    c.check(r);
  }
}

// The shell fills stdout first and stderr second, and stdout reaches end of file only when the
// shell exits. Reading one stream to its end before the other would therefore block both sides.
TEST(RunProcess, ReadsLargeOutputWhileTheChildRuns) {
  // More than a pipe holds, so the child blocks unless it is read meanwhile.
  auto r = run_process("/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"}, 10s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_status, 0);
  EXPECT_EQ(r->out.size(), 300000u);
  EXPECT_EQ(r->err.size(), 200000u);
}

}  // namespace
}  // namespace platform
