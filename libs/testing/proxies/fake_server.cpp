/*
 * Runs a scripted TCP server for proxy tests, plain or TLS, on IPv4 or IPv6. An accept thread
 * gives each connection its own thread, which does the TLS handshake if a certificate was given,
 * wraps the socket in a Conn and runs the script on it. Conn's reads share pending_, where bytes
 * received beyond what was asked for wait for the next read or for relay_to(). Scripts can run at
 * the same time, so state they share needs a lock.
 */
#include "libs/testing/proxies/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <utility>

namespace zvk_testing::proxies {

// Bytes OpenSSL has already decrypted do not show up in poll, so they are asked for first. The
// result is above 0 when readable, 0 on time-out and below 0 on error.
int Conn::wait_readable(int ms) {
  if (ssl_ && SSL_pending(ssl_) > 0) return 1;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, ms);
}

// Left-over bytes come before new ones. Waits at most 10 seconds; an empty result means time-out,
// end of stream or error alike.
std::string Conn::read_some() {
  if (!pending_.empty()) return std::exchange(pending_, {});
  if (wait_readable(10000) <= 0) return {};
  char buf[16384];
  int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// The result includes the delimiter: with ";" and "ab;cd" received it is "ab;", and "cd" goes to
// pending_. It is empty if reading ends first or more than max bytes hold no delimiter.
std::string Conn::read_until(std::string_view delimiter, std::size_t max) {
  std::string got;
  for (;;) {
    auto at = got.find(delimiter);
    if (at != std::string::npos) {
      pending_ = got.substr(at + delimiter.size()) + pending_;
      return got.substr(0, at + delimiter.size());
    }
    if (got.size() > max) return {};
    std::string more = read_some();
    if (more.empty()) return {};
    got += more;
  }
}

std::string Conn::read_exact(std::size_t n) {
  std::string got;
  while (got.size() < n) {
    std::string more = read_some();
    if (more.empty()) return {};
    got += more;
  }
  // Asked for 2 with "abcde" received, returns "ab" and keeps "cde". The old pending_ is appended
  // because n = 0 reads nothing and must not lose it.
  pending_ = got.substr(n) + pending_;
  return got.substr(0, n);
}

bool Conn::write(std::string_view bytes) {
  while (!bytes.empty()) {
    int n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                 : static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Conn::shutdown_send() {
  // The TLS close message has to go out before the socket's sending side is shut; reading stays
  // possible.
  if (ssl_) SSL_shutdown(ssl_);
  ::shutdown(fd_, SHUT_WR);
}

// Copies bytes both ways between the client and host:port until either side ends, a write fails or
// 30 seconds pass without data. No names are looked up: host is "localhost" or a numeric address.
// If the connect fails it returns without telling the client.
void Conn::relay_to(const std::string& host, std::uint16_t port) {
  int out = ::socket(host.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::connect(out, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(out);
    return;
  }
  // What the client sent right behind its request was already read, and must reach the target
  // before anything newer.
  if (!pending_.empty()) {
    ::send(out, pending_.data(), pending_.size(), MSG_NOSIGNAL);
    pending_.clear();
  }
  char buf[16384];
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {out, POLLIN, 0}};
    // With decrypted bytes waiting, poll is skipped; revents then stay 0 from the initialiser, so
    // only the client's side is served in this round.
    bool ssl_ready = ssl_ && SSL_pending(ssl_) > 0;
    if (!ssl_ready && ::poll(p, 2, 30000) <= 0) break;
    if (ssl_ready || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
      if (n <= 0) break;
      if (::send(out, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(out, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (!write(std::string_view(buf, static_cast<std::size_t>(n)))) break;
    }
  }
  ::close(out);
}

FakeServer::FakeServer(Script script, std::optional<TlsIdentity> tls, const std::string& address)
    : script_(std::move(script)) {
  // OpenSSL writes to the socket itself; a client that hung up must end the
  // connection, not the test process.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("fake server: cannot load the certificate");
  }
  // A colon marks an IPv6 address. The port stays 0 for the kernel to choose and is read back
  // after listen.
  bool v6 = address.find(':') != std::string::npos;
  listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listener_, 64) != 0)
    throw std::runtime_error("fake server: cannot listen on " + address);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

void FakeServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms limit bounds how long an idle loop takes to notice stopping_.
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++connections_;
    std::uint16_t source = ntohs(peer.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port
                                                             : reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    std::lock_guard lock(mutex_);
    source_ports_.push_back(source);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      SSL* ssl = nullptr;
      if (ctx_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return;
        char c;
        // MSG_PEEK leaves the byte for SSL_accept. A client that connects and sends nothing is
        // thus not counted in tls_started_.
        if (::recv(fd, &c, 1, MSG_PEEK) != 1) return;
        ++tls_started_;
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
          ERR_clear_error();
          SSL_free(ssl);
          return;
        }
        ++tls_completed_;
      }
      Conn conn(fd, ssl);
      script_(conn);
      if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      ::shutdown(fd, SHUT_RDWR);
    });
  }
}

// Once the acceptor is joined the lists no longer grow. Shutdown wakes scripts blocked on a
// socket, the joins wait for them, and only then are descriptors closed, so a number cannot be
// reused under a running thread.
FakeServer::~FakeServer() {
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : open_fds_) ::close(fd);
  ::close(listener_);
  if (ctx_) SSL_CTX_free(ctx_);
}

bool FakeServer::wait_for_connections(int n) const {
  for (int i = 0; i < 500 && connections_ < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return connections_ >= n;
}

std::vector<std::uint16_t> FakeServer::source_ports() const {
  std::lock_guard lock(mutex_);
  return source_ports_;
}

FakeServer::Script connect_proxy_script(std::string reply, std::vector<std::string>* requests,
                                        std::mutex* requests_mutex) {
  // The pointers are captured as they are: requests and its mutex must outlive the server, and the
  // mutex is needed whenever requests is set.
  return [reply, requests, requests_mutex](Conn& c) {
    std::string head = c.read_until("\r\n\r\n");
    if (head.empty()) return;
    if (requests) {
      std::lock_guard lock(*requests_mutex);
      requests->push_back(head);
    }
    if (!c.write(reply)) return;
    if (reply.rfind("HTTP/1.1 200", 0) != 0 && reply.rfind("HTTP/1.0 200", 0) != 0) return;
    // "CONNECT host:port HTTP/1.1"
    auto sp = head.find(' ');
    auto sp2 = head.find(' ', sp + 1);
    // "CONNECT [::1]:443 HTTP/1.1" gives "[::1]:443"; the last colon splits off 443, and the
    // brackets are cut to leave "::1".
    std::string authority = head.substr(sp + 1, sp2 - sp - 1);
    auto colon = authority.rfind(':');
    std::string host = authority.substr(0, colon);
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
    c.relay_to(host, static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1))));
  };
}

FakeServer::Script echo_script() {
  return [](Conn& c) {
    for (;;) {
      // Empty when the client closes or stays silent for 10 seconds, which ends the echo.
      std::string got = c.read_some();
      if (got.empty() || !c.write(got)) return;
    }
  };
}

}  // namespace zvk_testing::proxies
