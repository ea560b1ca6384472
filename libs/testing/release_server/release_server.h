#pragma once
// A small HTTPS server on 127.0.0.1 that stands in for the release host in
// tests: it serves fixed answers per request path (also a status without
// body, a redirect, or a body trickled out slowly) and records every request
// it read, so a test can tell whether anything got through.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "libs/testing/net/http_server.h"
#include "libs/testing/net/pki.h"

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
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // The answer for one request path (as sent, e.g. "/a/b.json"); any other
  // path gets 404.
  void set(const std::string& path, Route route);

  std::uint16_t port() const { return server_.port(); }
  // The "connect-to" entry that sends host:443 here.
  std::string connect_to(const std::string& host) const;

  // "METHOD path" of every request read so far.
  std::vector<std::string> requests() const;
  std::size_t failed_handshakes() const { return server_.failed_handshakes(); }

  // Stops serving and ends every connection.
  void stop() { server_.stop(); }

 private:
  zvk_testing::http::Response answer(const zvk_testing::http::Request& request);

  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  // Last, so that it stops serving before the routes go.
  zvk_testing::http::TestHttpServer server_;
};

}  // namespace vodozarezuv::updater::release_server
