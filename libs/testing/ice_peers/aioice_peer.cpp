/*
 * Runs the peer script as a child with its stdin and stdout on two pipes, and exchanges text lines
 * with it. read_line collects raw output in buffer_ and cuts lines from it, while stderr goes to a
 * file that log() reads afresh on each call. The destructor closes the pipes, then ends and reaps
 * the child.
 */
#include "libs/testing/ice_peers/aioice_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "libs/platform/posix/spawn.h"
#include "libs/testing/testing.h"

extern char** environ;

namespace zvk_testing::ice_peers {

std::string aioice_script() { return source_dir() + "/tests/tools/aioice_peer.py"; }

bool aioice_available() {
  auto r = platform::run_process(kPython, {"-c", "import aioice"}, std::chrono::seconds(20));
  return r && r->exit_status == 0;
}

AioicePeer::AioicePeer(const std::vector<std::string>& args, const std::string& log_file) : log_file_(log_file) {
  ::signal(SIGPIPE, SIG_IGN);  // a peer that died must fail the test, not kill it
  int to_child[2], from_child[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; otherwise the child would hold a
  // writer of its own stdin and never see it end. The dup2 copies at 0 and 1 do not carry the
  // flag.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, log_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_s = {kPython, aioice_script()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer to the strings in argv_s, which must not change or go away before the
  // spawn.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, kPython, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  // The child's ends are closed in the parent by now, so a read from out_ can report end of file
  // once the child is gone.
  in_ = to_child[1];
  out_ = from_child[0];
  if (rc != 0) throw std::runtime_error("cannot start the aioice peer");
}

AioicePeer::~AioicePeer() {
  ::close(in_);
  ::close(out_);
  // kill with pid -1 would signal every process the caller may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // The child gets about a second, 100 checks 10 ms apart, to end after SIGTERM. After that it is
  // killed, and the blocking wait reaps it so that no zombie stays.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

std::optional<std::string> AioicePeer::read_line(std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // One read may bring several lines: from "a\nb\n" this call returns "a" and the next finds "b"
    // here without polling.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{out_, POLLIN, 0};
    // Clamped because a negative timeout would make poll wait forever once the deadline has
    // passed.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    // An unfinished last line stays in buffer_ and is not returned.
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

void AioicePeer::write_line(const std::string& line) {
  const std::string s = line + "\n";
  if (::write(in_, s.data(), s.size()) != static_cast<ssize_t>(s.size())) throw std::runtime_error("aioice peer write failed");
}

std::string AioicePeer::log() const {
  std::ifstream in(log_file_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zvk_testing::ice_peers
