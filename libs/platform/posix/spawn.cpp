#include "libs/platform/posix/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "libs/platform/posix/fd.h"
#include "libs/platform/posix/os_error.h"

extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// How often the child is looked at when the kernel gives no process descriptor.
constexpr std::chrono::milliseconds kExitPollStep{5};

std::unexpected<std::string> os_failure(int err) { return std::unexpected(os_error_text(err)); }

// Owns the spawn attribute and file-action objects for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ready = false;
  bool attr_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }

  // The error number of the first call that fails, 0 when all succeed.
  int prepare(int out_w, int err_w) {
    if (int rc = posix_spawn_file_actions_init(&actions)) return rc;
    actions_ready = true;
    if (int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0)) return rc;
    if (int rc = posix_spawn_file_actions_adddup2(&actions, out_w, 1)) return rc;
    if (int rc = posix_spawn_file_actions_adddup2(&actions, err_w, 2)) return rc;
    if (int rc = posix_spawnattr_init(&attr)) return rc;
    attr_ready = true;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (int rc = posix_spawnattr_setsigdefault(&attr, &defaults)) return rc;
    sigset_t none;
    sigemptyset(&none);
    if (int rc = posix_spawnattr_setsigmask(&attr, &none)) return rc;
    // Its own process group, so that a time-out reaches what it started too.
    if (int rc = posix_spawnattr_setpgroup(&attr, 0)) return rc;
    return posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }
};

// Reads what the descriptor holds now; false once it is at its end or broken.
bool read_available(int fd, std::string& into) {
  char buf[8192];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      into.append(buf, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Waits for the child without blocking: its pid once reaped, 0 while it runs.
std::expected<pid_t, int> try_reap(pid_t pid, int& status) {
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r >= 0) return r;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

void kill_group_and_reap(pid_t pid, int& status) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case it left its group
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::expected<ProcessOutput, std::string> run_process(const std::string& path, const std::vector<std::string>& args,
                                                      std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return os_failure(errno);
  ScopedFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return os_failure(errno);
  ScopedFd err_r(err_pipe[0]), err_w(err_pipe[1]);

  SpawnSetup setup;
  if (int rc = setup.prepare(out_w.get(), err_w.get())) return os_failure(rc);

  std::vector<std::string> argv_store;
  argv_store.push_back(path);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // A bare name is looked up on the search path; everything else runs as given.
  bool search = path.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
                  : ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  out_w.reset();
  err_w.reset();
  if (rc != 0) return os_failure(rc);

  ProcessOutput result;
  int status = 0;
  auto fail_after_start = [&](int err) {
    kill_group_and_reap(pid, status);
    return os_failure(err);
  };
  for (int fd : {out_r.get(), err_r.get()}) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail_after_start(errno);
  }
  // A descriptor that becomes readable when the child exits; without one the
  // child is looked at every few milliseconds.
  ScopedFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (exit_fd) ::fcntl(exit_fd.get(), F_SETFD, FD_CLOEXEC);

  bool out_open = true, err_open = true;
  for (;;) {
    auto reaped = try_reap(pid, status);
    if (!reaped) return fail_after_start(reaped.error());
    if (*reaped == pid) {
      // What the child wrote is in the pipes now; a process it left behind
      // that still holds them does not keep the run going.
      if (out_open) read_available(out_r.get(), result.out);
      if (err_open) read_available(err_r.get(), result.err);
      break;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill_group_and_reap(pid, status);
      if (out_open) read_available(out_r.get(), result.out);
      if (err_open) read_available(err_r.get(), result.err);
      break;
    }
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1;
    if (out_open) out_i = n, fds[n++] = {out_r.get(), POLLIN, 0};
    if (err_open) err_i = n, fds[n++] = {err_r.get(), POLLIN, 0};
    if (exit_fd) fds[n++] = {exit_fd.get(), POLLIN, 0};
    auto wait = exit_fd ? left : std::min(left, kExitPollStep);
    int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) return fail_after_start(errno);
    if (ready <= 0) continue;
    if (out_i >= 0 && fds[out_i].revents) out_open = read_available(out_r.get(), result.out);
    if (err_i >= 0 && fds[err_i].revents) err_open = read_available(err_r.get(), result.err);
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace platform
