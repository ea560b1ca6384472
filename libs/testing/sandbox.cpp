/*
 * Runs child processes for tests with their output captured in files, and rearranges mounts for
 * tests that need a changed /dev. A Child spawns its program on construction; waiting and text
 * searches poll every 10 ms until a deadline, and destruction kills whatever is still running. The
 * exit status is stored once the child is reaped, and both waiting and killing consult it first.
 */
#include "libs/testing/sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zvk_testing {

bool in_sandbox() {
  const char* v = ::getenv("ZVK_SANDBOX");
  return v && std::string(v) == "1" && running_as_root();
}

std::vector<std::string> as_nobody(std::vector<std::string> argv) {
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

Child::Child(std::vector<std::string> argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = dir_ / "out", err = dir_ / "err";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // posix_spawn does no PATH search, so argv[0] has to be a path to the program. The pointers in
  // args refer to argv's own strings, which must stay unchanged until this call returns.
  int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() { kill(); }

void Child::kill() {
  // Once the child is reaped its pid may belong to another process, so a stored status rules out
  // any further signal. This also makes repeated calls harmless.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = 128 + SIGKILL;
  }
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A normal exit with 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Child::out() const { return read_file(dir_ / "out"); }
std::string Child::err() const { return read_file(dir_ / "err"); }

namespace {
bool poll_for(const std::string& path, const std::string& text, std::chrono::milliseconds limit,
              std::size_t times) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The file is read before the deadline is checked, so even a zero limit gets one look.
    if (count_of(read_file(path), text) >= times) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
}  // namespace

bool Child::wait_for_out(const std::string& text, std::chrono::milliseconds limit, std::size_t times) const {
  return poll_for(dir_ / "out", text, limit, times);
}
bool Child::wait_for_err(const std::string& text, std::chrono::milliseconds limit, std::size_t times) const {
  return poll_for(dir_ / "err", text, limit, times);
}

RunResult run_to_end(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  Child child(std::move(argv));
  auto status = child.wait(limit);
  // On a timeout the status is -1 and the output is what has been written so far; the child is
  // killed only when it goes out of scope on return.
  return RunResult{status.value_or(-1), child.out(), child.err()};
}

void copy_executable(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms(0755));
}

bool bind_mount(const std::string& source, const std::string& target) {
  return ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

bool hide_console() {
  const std::string keep = "/tmp/.zvk-dev-null";
  write_file(keep, "", 0666);
  // The real null device is kept reachable under /tmp first, because the tmpfs mounted next covers
  // the old /dev.
  if (!bind_mount("/dev/null", keep)) return false;
  if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) return false;
  // A bind mount needs an existing target, so an empty file is created for the device to cover.
  write_file("/dev/null", "", 0666);
  return bind_mount(keep, "/dev/null");
}

std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  // The search resumes behind each match, so overlaps are not counted: "aa" occurs once in "aaa".
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace zvk_testing
