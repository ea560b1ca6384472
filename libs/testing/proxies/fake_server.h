#pragma once
// A scripted TCP server on 127.0.0.1 (or another loopback address), plain or
// TLS, for the proxy and transport tests: each accepted connection runs the
// test's script on a thread of its own. It counts connections and TLS
// handshakes and records the source ports of its peers.

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zvk_testing::proxies {

// One accepted connection, blocking, with a time limit on every wait.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Bytes up to and including the delimiter; empty when the peer closed or
  // the wait passed 10 s.
  std::string read_until(std::string_view delimiter, std::size_t max = 1 << 20);
  std::string read_exact(std::size_t n);
  // Whatever arrives next (empty at the end).
  std::string read_some();
  bool write(std::string_view bytes);
  // Closes the sending side (TLS: the closing alert first).
  void shutdown_send();
  int fd() const { return fd_; }
  // Relays bytes both ways between this connection and a new TCP
  // connection to host:port until either side ends.
  void relay_to(const std::string& host, std::uint16_t port);

 private:
  int wait_readable(int ms);
  int fd_;
  SSL* ssl_;
  std::string pending_;
};

struct TlsIdentity {
  std::string cert_file;
  std::string key_file;
};

class FakeServer {
 public:
  using Script = std::function<void(Conn&)>;
  FakeServer(Script script, std::optional<TlsIdentity> tls = std::nullopt, const std::string& address = "127.0.0.1");
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  // Connections on which a client began a TLS handshake, and those on which
  // it completed.
  int tls_handshakes() const { return tls_started_; }
  int tls_completed() const { return tls_completed_; }
  // The source ports of the peers accepted so far, in order.
  std::vector<std::uint16_t> source_ports() const;
  // Waits up to 5 s until n connections were accepted.
  bool wait_for_connections(int n) const;

 private:
  void accept_loop();
  Script script_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> tls_started_{0};
  std::atomic<int> tls_completed_{0};
  mutable std::mutex mutex_;
  std::vector<std::uint16_t> source_ports_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// The script of an HTTP CONNECT proxy that opens the tunnel it is asked for
// (answering `reply`, which may carry tunnel bytes behind the head) and
// relays. The request heads it saw are appended to *requests.
FakeServer::Script connect_proxy_script(std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n",
                                        std::vector<std::string>* requests = nullptr,
                                        std::mutex* requests_mutex = nullptr);

// A server that echoes frames of the framed link as they are (bytes back).
FakeServer::Script echo_script();

}  // namespace zvk_testing::proxies
