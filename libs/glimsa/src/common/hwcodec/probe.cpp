/*
 * The launch call turns away disabled or repeated requests and hands the setup to a detached
 * thread, so the caller does not wait for the child. That thread spawns the child, polls it
 * without blocking, kills it when the polls run out, and then waits again so that the child is
 * reaped. Each wait gives a WaitOutcome, whose status exit_status_text words for the log. Launches
 * share one process-wide flag. The program lookup and the sleep come in through the setup, so a
 * caller can replace both.
 */
#include "libs/glimsa/src/common/hwcodec/probe.h"

#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <source_location>
#include <system_error>
#include <thread>
#include <vector>

#include "libs/glimsa/src/common/hwcodec/hwcodec.h"
#include "libs/platform/posix/proc.h"
#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/log/log.h"

extern char** environ;

namespace glimsa::common::hwcodec {

namespace {

constexpr const char* kLogTarget = "glimsa::common::hwcodec";
constexpr int kPolls = 30;
constexpr auto kPollSleep = std::chrono::seconds(1);
constexpr auto kSettleSleep = std::chrono::milliseconds(30);
constexpr const char* kProbeArgument = "--check-hwcodec-config";

// Allocated once and not freed, so the flag stays usable while other statics are destroyed at
// exit.
std::atomic<bool>& hwcodec_probe_once() {
  static std::atomic<bool>& used = *new std::atomic<bool>(false);
  return used;
}

// nanosleep stops early on a signal and reports the time left, so the loop goes on with that rest.
// A duration of 1.5 s becomes tv_sec 1 and tv_nsec 500000000; zero or less returns at once.
void sleep_fully(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  timespec want{};
  want.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
  want.tv_nsec = static_cast<long>(d.count() % 1'000'000'000);
  timespec rest{};
  while (::nanosleep(&want, &rest) != 0 && errno == EINTR) want = rest;
}

// The debug form of an OS error, as the other records of the system show one.
std::string os_error_debug(int err) {
  return fmt::format("Os {{ code: {}, message: \"{}\" }}", err, std::error_code(err, std::system_category()).message());
}

std::string location_text(const std::source_location& at) {
  std::string_view file = at.file_name();
  // From the repository root, as the include paths name files.
  if (auto root = file.find("libs/glimsa/"); root != std::string_view::npos) file.remove_prefix(root);
  return fmt::format("{}:{}:{}:{}", kLogTarget, file, at.line(), at.column());
}

// waitpid with and without WNOHANG: the status once the child ended, none
// while it runs, the errno on failure.
struct WaitOutcome {
  // With all defaults the child is still running. A failed wait leaves this false and sets error,
  // so status has meaning only when this is true.
  bool ended = false;
  int status = 0;
  int error = 0;
};

WaitOutcome wait_child(pid_t pid, bool block) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (r == pid) return {true, status, 0};
    if (r == 0) return {};
    if (errno == EINTR) continue;
    return {false, 0, errno};
  }
}

}  // namespace

// Decodes the packed value from waitpid. On Linux 256 gives "exit status: 1", and 139 (signal 11
// plus the core flag 128) gives "signal: 11 (SIGSEGV) (core dumped)".
std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    // Null for a number without an abbreviation; the text then shows the number alone.
    const char* abbrev = ::sigabbrev_np(sig);
    std::string text = abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  if (WIFSTOPPED(status)) return fmt::format("stopped (not terminated) by signal: {}", WSTOPSIG(status));
  return fmt::format("unrecognized wait status: {} {:#x}", status, status);
}

HwcodecProbeSetup default_hwcodec_probe_setup() {
  HwcodecProbeSetup setup;
  setup.program = []() -> std::optional<std::string> {
    auto path = ::platform::current_executable_path();
    if (!path) return std::nullopt;
    return *path;
  };
  setup.sleep = sleep_fully;
  return setup;
}

void launch_hwcodec_probe() { launch_hwcodec_probe(default_hwcodec_probe_setup()); }

void launch_hwcodec_probe(HwcodecProbeSetup setup) {
  if (zvk_common::config::read_option("enable-hwcodec") == "N") return;
  if (hwcodec_config_received()) return;
  // exchange returns the old value, so of several racing callers just one sees false and goes on.
  // The checks above come first so that a refused request does not use up the one attempt.
  if (hwcodec_probe_once().exchange(true)) return;
  try {
    // The closure owns the setup, because the detached thread outlives this call and its
    // parameter.
    std::thread(
        [setup = std::move(setup)] { hwcodec_probe_supervisor(setup); })
        .detach();
  } catch (const std::system_error& e) {
    // The guard stays consumed: a later request does not try again.
    LOG_ERROR(kLogTarget, "Failed to start the hwcodec probe thread: {}", e.code().message());
  }
}

void hwcodec_probe_supervisor(const HwcodecProbeSetup& setup) {
  auto program = setup.program ? setup.program() : std::nullopt;
  if (!program || std::filesystem::path(*program).filename().empty()) return;
  auto sleep = [&](std::chrono::nanoseconds d) {
    if (setup.sleep) setup.sleep(d);
    else sleep_fully(d);
  };

  std::string arg0 = *program;
  std::string arg1 = kProbeArgument;
  // posix_spawn wants mutable, null-terminated arguments, hence the two local strings, which must
  // live until it returns.
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program->c_str(), nullptr, nullptr, argv, environ) != 0) return;

  // Only this thread ever waits for this pid, so it cannot be reaped and
  // reused behind our back before the kill below.
  WaitOutcome outcome;
  // Each round sleeps before it checks, so a child that ends after 2.4 s is noticed by the third
  // check, at about 3 s.
  for (int poll = 0; poll < kPolls && !outcome.ended; ++poll) {
    sleep(kPollSleep);
    outcome = wait_child(pid, false);  // a failed check counts as still running
  }
  if (!outcome.ended && ::kill(pid, SIGKILL) != 0) {
    // Saved first, since formatting and logging may change errno.
    const int err = errno;
    LOG_DEBUG(kLogTarget, "{}, {}", os_error_debug(err), location_text(std::source_location::current()));
  }
  // Gives a killed child a moment to end, so that the non-blocking wait below can usually reap it.
  sleep(kSettleSleep);

  if (outcome.ended) {
    LOG_INFO(kLogTarget, "Check hwcodec config, exit with: {}", exit_status_text(outcome.status));
    return;
  }
  WaitOutcome again = wait_child(pid, false);
  if (again.error != 0) {
    LOG_ERROR(kLogTarget, "Check hwcodec config, error attempting to wait: {}",
              zvk_common::IoError::from_errno(again.error).text());
    return;
  }
  if (again.ended) {
    LOG_INFO(kLogTarget, "Check hwcodec config, exit with: {}", exit_status_text(again.status));
    return;
  }
  LOG_INFO(kLogTarget, "Check hwcodec config, status not ready yet, let's really wait");
  // Blocks until the child ends or waitpid fails with something other than EINTR.
  WaitOutcome last = wait_child(pid, true);
  if (last.ended)
    LOG_INFO(kLogTarget, "Check hwcodec config, wait result: Ok({})", exit_status_text(last.status));
  else
    LOG_INFO(kLogTarget, "Check hwcodec config, wait result: Err({})", os_error_debug(last.error));
}

}  // namespace glimsa::common::hwcodec
