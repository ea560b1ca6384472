#include "libs/testing/proxies/ws_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "libs/testing/net/netns.h"
#include "libs/testing/testing.h"

extern char** environ;

namespace zvk_testing::proxies {
namespace {

nlohmann::json read_stats(const std::string& path) {
  std::ifstream in(path);
  if (!in) return nlohmann::json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  return j.is_discarded() ? nlohmann::json::object() : j;
}

}  // namespace

WsTestServer::WsTestServer(const std::string& dir, const std::string& mode, std::optional<TlsIdentity> tls) {
  port_ = net::free_port();
  stats_ = dir + "/ws-" + std::to_string(port_) + ".json";
  std::string log = dir + "/ws-" + std::to_string(port_) + ".log";
  std::vector<std::string> args = {"/usr/bin/python3", source_dir() + "/libs/testing/proxies/ws_server.py", mode,
                                   std::to_string(port_), stats_};
  if (tls) {
    args.push_back(tls->cert_file);
    args.push_back(tls->key_file);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start the WebSocket test server");
  for (int i = 0; i < 1000; ++i) {
    if (read_stats(stats_).contains("connections")) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::ifstream in(log);
      std::stringstream ss;
      ss << in.rdbuf();
      throw std::runtime_error("the WebSocket test server exited: " + ss.str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("the WebSocket test server does not start");
}

WsTestServer::~WsTestServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

int WsTestServer::connections() const { return read_stats(stats_).value("connections", 0); }

std::vector<std::pair<std::string, std::string>> WsTestServer::request_headers() const {
  std::vector<std::pair<std::string, std::string>> out;
  auto j = read_stats(stats_);
  if (!j.contains("headers")) return out;
  for (const auto& h : j["headers"]) out.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
  return out;
}

}  // namespace zvk_testing::proxies
