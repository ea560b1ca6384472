#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the tests, plain or TLS, that
// records every request it reads and answers through a handler.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/testing/net/pki.h"

namespace zvk_testing::http {

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A body shared between answers, sent instead of `body` when set, so a large
  // test file is not copied for every request.
  std::shared_ptr<const std::string> shared_body;
  // With a piece size the body goes out in pieces of that size, each after the
  // delay: a slow body.
  std::size_t piece_size = 0;
  std::chrono::milliseconds piece_delay{0};
};

using Handler = std::function<Response(const Request&)>;

// "hello" for every request.
Response hello(const Request&);

class TestHttpServer {
 public:
  // tls: the server's certificate, or nullopt for plain HTTP.
  explicit TestHttpServer(std::optional<pki::ServerCert> tls, Handler handler = hello);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://localhost:<port>" or "http://localhost:<port>".
  std::string base_url() const;

  // Stops serving and waits for every connection to end, so that the
  // counters below are final.
  void stop();

  std::vector<Request> requests() const;
  std::size_t count(const std::string& method) const;
  // TLS handshakes that failed (the client refused the certificate).
  std::size_t failed_handshakes() const { return failed_handshakes_.load(); }

 private:
  struct Conn;
  void accept_loop();
  void serve(std::shared_ptr<Conn> conn);

  Handler handler_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;
  std::atomic<std::size_t> failed_handshakes_{0};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace zvk_testing::http
