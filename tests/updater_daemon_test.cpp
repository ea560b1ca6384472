// The update thread inside the real daemon: started with the daemon, named
// in the process table, and independent of the IPC server, which keeps
// answering while a cycle is stuck in its active-session query.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "libs/testing/sandbox.h"
#include "tests/daemon_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemon_testing::Daemon;

// The names of the daemon's threads, as the process table shows them.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name)) names.push_back(name);
  }
  return names;
}

bool has_thread_named(pid_t pid, const std::string& name, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  do {
    for (const auto& n : thread_names(pid))
      if (n == name) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

TEST(UpdateThread, StartsWithTheDaemonUnderItsShortenedName) {
  ZVK_REQUIRE_SANDBOX();
  Daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  EXPECT_TRUE(daemon.wait_for_log("[root-update] Auto-update scheduler thread started.", 10s)) << daemon.log();
  EXPECT_TRUE(has_thread_named(daemon.child().pid(), "norvanta-auto-u", 10s));
  EXPECT_FALSE(daemon.log().find("Failed to start scheduler thread") != std::string::npos);
}

// "who" is the first tool the active-session query runs; a stand-in that
// waits for the test keeps the update thread inside its cycle.
TEST(UpdateThread, IpcKeepsAnsweringWhileACycleRuns) {
  ZVK_REQUIRE_SANDBOX();
  zvk_testing::TempDir dir;
  const std::string started = dir / "who-started";
  const std::string release = dir / "who-release";
  const std::string who = dir / "who";
  zvk_testing::write_file(who,
                          "#!/bin/bash\n"
                          ": >" + started + "\n"
                          "for i in $(seq 100); do [ -e " + release + " ] && exit 0; sleep 0.1; done\n",
                          0755);
  ::chmod(dir.path().c_str(), 0755);
  ASSERT_TRUE(zvk_testing::bind_mount(who, "/usr/bin/who"));

  Daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  // The first cycle begins after the thread's 30 s start delay.
  for (int i = 0; i < 600 && !zvk_testing::file_exists(started); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(zvk_testing::file_exists(started)) << daemon.log();
  EXPECT_TRUE(daemon.wait_for_log("[root-update] Running scheduled update check...", 5s));

  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(daemon_testing::read_once().starts_with(R"({"t":"SyncConfig","c":[)")) << daemon.log();
  EXPECT_EQ(daemon.log().find("[root-update] Active session in progress"), std::string::npos)
      << "the cycle was still waiting in its query";

  zvk_testing::write_file(release, "");
  // Nobody's application answers on this machine: that counts as an active session.
  EXPECT_TRUE(daemon.wait_for_log("[root-update] Active session in progress, retrying in 10 min.", 20s))
      << daemon.log();
  EXPECT_TRUE(daemon_testing::read_once().starts_with(R"({"t":"SyncConfig","c":[)"));
}

}  // namespace
