#pragma once
// A small HTTPS server on 127.0.0.1 that stands in for the release host in
// tests: it serves fixed answers per request path (also a status without
// body, a redirect, or a body trickled out slowly) and records every request
// it read, so a test can tell whether anything got through.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libs/zvk_common/src/tls/testing/pki.h"

namespace vodozarezuv::updater::release_server {

struct Route {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
  // With a piece size the body goes out in pieces of that size, each after
  // the delay: a slow body.
  std::size_t piece_size = 0;
  std::chrono::milliseconds piece_delay{0};

  static Route ok(std::string body);
  static Route status_only(int status);
  static Route redirect(const std::string& location, int status = 302);
};

class ReleaseServer {
 public:
  explicit ReleaseServer(const zvk_testing::pki::ServerCert& cert);
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // The answer for one request path (as sent, e.g. "/a/b.json"); any other
  // path gets 404.
  void set(const std::string& path, Route route);

  std::uint16_t port() const { return port_; }
  // The curl "connect-to" entry that sends host:443 here.
  std::string connect_to(const std::string& host) const;

  // "METHOD path" of every request read so far.
  std::vector<std::string> requests() const;
  std::size_t failed_handshakes() const { return failed_handshakes_.load(); }

  // Stops serving and ends every connection.
  void stop();

 private:
  struct Conn;
  void accept_loop();
  void serve(const std::shared_ptr<Conn>& conn);
  bool send_response(Conn& conn, const std::string& method, const Route& route, bool close);

  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;
  std::atomic<std::size_t> failed_handshakes_{0};
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> requests_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace vodozarezuv::updater::release_server
