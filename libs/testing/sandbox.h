#pragma once
// Helpers for tests that run inside scripts/in-sandbox (root, private mount
// and pid namespace, fresh /tmp and HOME): the skip guard, child processes
// with captured output, unprivileged runs and bind mounts.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/testing/needs.h"
#include "libs/testing/testing.h"

namespace zvk_testing {

// True when scripts/in-sandbox started this process as root.
bool in_sandbox();

// Ends the current test unless it runs as root inside the sandbox (a skip, or
// under CI a failure).
#define ZVK_REQUIRE_SANDBOX()                                                                              \
  do {                                                                                                     \
    ZVK_REQUIRE_ROOT("for the test sandbox");                                                              \
    ZVK_REQUIRE(::zvk_testing::in_sandbox(), "needs the test sandbox: run through scripts/in-sandbox (ctest does)"); \
  } while (0)

// The user id that unprivileged runs take (nobody).
inline constexpr uid_t kNobodyUid = 65534;

// argv prefixed so that it runs as uid/gid 65534 without supplementary groups.
std::vector<std::string> as_nobody(std::vector<std::string> argv);

// One child process, standard input from /dev/null, standard output and
// error into files. Killed and reaped when the object goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status, or none when it has not ended within the limit (a
  // child ended by a signal gives 128 + the signal).
  std::optional<int> wait(std::chrono::milliseconds limit);
  void kill();

  std::string out() const;
  std::string err() const;
  // Polls until standard output (or error) holds the text `times` times.
  bool wait_for_out(const std::string& text, std::chrono::milliseconds limit, std::size_t times = 1) const;
  bool wait_for_err(const std::string& text, std::chrono::milliseconds limit, std::size_t times = 1) const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs argv to its end (at most `limit`) and gives (exit status, stdout, stderr).
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult run_to_end(std::vector<std::string> argv, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Copies a file and makes it executable by everyone.
void copy_executable(const std::string& from, const std::string& to);

// Bind-mounts `source` over `target` in this mount namespace; false on failure.
bool bind_mount(const std::string& source, const std::string& target);

// Makes "/dev/console" vanish in this mount namespace: a fresh /dev that
// holds nothing but /dev/null. False on failure.
bool hide_console();

// Occurrences of `needle` in `hay`.
std::size_t count_of(const std::string& hay, const std::string& needle);

}  // namespace zvk_testing
