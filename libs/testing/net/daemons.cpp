/*
 * Runs real proxy programs as child processes for the tests. Each start function builds arguments
 * or a configuration file and hands them to Daemon, whose constructor returns once the port
 * answers and whose destructor ends the child. The proxies on a free port put its number in their
 * file names, so several can share one directory; coturn takes its ports from the options.
 */
#include "libs/testing/net/daemons.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "libs/testing/net/netns.h"

extern char** environ;

namespace zvk_testing::daemons {

// Spawns the program, then tries the port up to 500 times with 10 ms pauses, about 5 seconds. An
// early exit and a port that never answers both report the log, so the cause shows in the test
// output.
Daemon::Daemon(std::string path, std::vector<std::string> args, std::uint16_t port, std::string log_file)
    : port_(port), log_file_(std::move(log_file)) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the opening of the log as descriptor 1, since file actions run in the order added.
  // Sharing one open file, stdout and stderr do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  // argv points into path and args, which live until the constructor returns; the list starts with
  // the program's path and must end in null.
  argv.push_back(path.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + path);
  for (int i = 0; i < 500; ++i) {
    if (net::port_open(port_)) return;
    int status = 0;
    // WNOHANG gives 0 while the child runs. Its pid means it ended and has been reaped, so the
    // number must not be signalled or waited for again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error(path + " exited early: " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error(path + " does not listen: " + log());
}

Daemon::~Daemon() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Up to 200 waits of 10 ms give the child about 2 seconds to end after SIGTERM; then comes
  // SIGKILL, and a blocking wait so that no zombie stays.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

std::string Daemon::log() const {
  std::ifstream in(log_file_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {
// The stream closes on return, so the file is written out before the daemon that reads it starts.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}
}  // namespace

std::unique_ptr<Daemon> start_microsocks(const std::string& dir, std::optional<Login> login) {
  std::uint16_t port = net::free_port();
  std::vector<std::string> args = {"-i", "127.0.0.1", "-p", std::to_string(port)};
  if (login) args.insert(args.end(), {"-u", login->user, "-P", login->password});
  return std::make_unique<Daemon>("/usr/bin/microsocks", args, port, dir + "/microsocks-" + std::to_string(port) + ".log");
}

std::unique_ptr<Daemon> start_tinyproxy(const std::string& dir, std::optional<Login> login) {
  std::uint16_t port = net::free_port();
  std::string conf = dir + "/tinyproxy-" + std::to_string(port) + ".conf";
  // No ConnectPort line: CONNECT may reach any port.
  std::string text = "Port " + std::to_string(port) +
                     "\nListen 127.0.0.1\nTimeout 30\nMaxClients 64\nAllow 127.0.0.1\nLogLevel Info\n"
                     "DisableViaHeader Yes\n";
  if (login) text += "BasicAuth " + login->user + " " + login->password + "\n";
  write_text(conf, text);
  return std::make_unique<Daemon>("/usr/bin/tinyproxy", std::vector<std::string>{"-d", "-c", conf}, port,
                                  dir + "/tinyproxy-" + std::to_string(port) + ".log");
}

std::unique_ptr<Daemon> start_stunnel(const std::string& dir, const std::string& cert_file,
                                      const std::string& key_file, std::uint16_t forward_port) {
  std::uint16_t port = net::free_port();
  std::string conf = dir + "/stunnel-" + std::to_string(port) + ".conf";
  write_text(conf, "foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:" + std::to_string(port) +
                       "\nconnect = 127.0.0.1:" + std::to_string(forward_port) + "\ncert = " + cert_file +
                       "\nkey = " + key_file + "\n");
  return std::make_unique<Daemon>("/usr/bin/stunnel4", std::vector<std::string>{conf}, port,
                                  dir + "/stunnel-" + std::to_string(port) + ".log");
}

std::unique_ptr<Daemon> start_coturn(const std::string& dir, const CoturnOptions& o) {
  const std::string stem = dir + "/coturn-" + std::to_string(o.port);
  std::vector<std::string> args = {"-n", "--no-cli", "--log-file=stdout", "--verbose", "--simple-log",
                                   "--lt-cred-mech", "--fingerprint", "--allow-loopback-peers",
                                   "--realm=" + o.realm, "--user=" + o.user.user + ":" + o.user.password,
                                   "--userdb=" + stem + ".db", "--pidfile=" + stem + ".pid",
                                   "--listening-port=" + std::to_string(o.port), "--min-port=49152",
                                   "--max-port=65535", "--no-dtls"};
  for (const auto& ip : o.listen) {
    args.push_back("--listening-ip=" + ip);
    args.push_back("--relay-ip=" + ip);
  }
  if (o.cert_file.empty()) {
    args.push_back("--no-tls");
  } else {
    args.insert(args.end(), {"--tls-listening-port=" + std::to_string(o.tls_port), "--cert=" + o.cert_file,
                             "--pkey=" + o.key_file});
  }
  return std::make_unique<Daemon>("/usr/bin/turnserver", args, o.port, stem + ".log");
}

}  // namespace zvk_testing::daemons
