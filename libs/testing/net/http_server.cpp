/*
 * Serves HTTP/1.1 to the tests with one accepting thread and one thread for each connection. The
 * constructor binds a free loopback port and starts the accept loop; serve() reads requests in
 * turn, records each under the mutex, then calls the handler and writes its answer. The handler
 * runs outside the mutex, on several threads at once when clients connect in parallel. stop() ends
 * the accept loop before the connections, and the destructor calls it before releasing the
 * listener and the TLS context.
 */
#include "libs/testing/net/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cctype>
#include <stdexcept>

namespace zvk_testing::http {

// One accepted socket, with TLS on top when ssl is set. serve() creates and frees the SSL object;
// stop() closes fd after serve() has ended.
struct TestHttpServer::Conn {
  int fd = -1;
  SSL* ssl = nullptr;

  long read(char* buf, int n) {
    if (ssl) {
      int r = SSL_read(ssl, buf, n);
      return r > 0 ? r : -1;
    }
    return ::recv(fd, buf, n, 0);
  }
  bool write_all(std::string_view data) {
    std::size_t off = 0;
    while (off < data.size()) {
      // At most 1 MiB a call, so the length fits the int that SSL_write takes. A short write only
      // advances off, and the loop sends the rest.
      const std::size_t n = std::min<std::size_t>(data.size() - off, 1 << 20);
      long w = ssl ? SSL_write(ssl, data.data() + off, static_cast<int>(n))
                   : ::send(fd, data.data() + off, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<std::size_t>(w);
    }
    return true;
  }
};

Response hello(const Request&) { return Response{200, {{"Content-Type", "text/plain"}}, "hello"}; }

TestHttpServer::TestHttpServer(std::optional<pki::ServerCert> tls, Handler handler) : handler_(std::move(handler)) {
  // SSL_write reaches write(2): a client that hangs up must not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("test server: TLS set-up failed");
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // sin_port stays 0, so the kernel picks a free port; getsockname then puts it into sa for port_.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    throw std::runtime_error("test server: cannot listen");
  port_ = ntohs(sa.sin_port);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("test server: pipe");
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestHttpServer::~TestHttpServer() {
  stop();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

// With the acceptor joined, conns_ and threads_ can no longer grow. Shutting the sockets down
// wakes threads blocked in a read; the lock is released before the joins because serve() takes it
// to record a request. Descriptors are closed after the joins, so no thread can meet a reused
// number.
void TestHttpServer::stop() {
  // A second call, such as the destructor's after a test's own, returns here.
  if (stopped_) return;
  stopped_ = true;
  stopping_ = true;
  char c = 0;
  (void)!::write(stop_pipe_[1], &c, 1);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (auto& conn : conns_) ::shutdown(conn->fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (auto& conn : conns_) ::close(conn->fd);
}

std::string TestHttpServer::base_url() const {
  return std::string(ssl_ctx_ ? "https" : "http") + "://localhost:" + std::to_string(port_);
}

std::vector<Request> TestHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t TestHttpServer::count(const std::string& method) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.method == method; }));
}

void TestHttpServer::accept_loop() {
  for (;;) {
    // The pipe's read end lets stop() wake a poll that has no timeout.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (stopping_ || (fds[1].revents & POLLIN)) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    std::lock_guard lock(mutex_);
    conns_.push_back(conn);
    threads_.emplace_back([this, conn] { serve(conn); });
  }
}

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// Answers requests until the client closes or asks for close, a write fails or stop() is called.
// buf keeps bytes read past the current request, so requests sent back to back are answered in
// order.
void TestHttpServer::serve(std::shared_ptr<Conn> conn) {
  if (ssl_ctx_) {
    conn->ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(conn->ssl, conn->fd);
    if (SSL_accept(conn->ssl) != 1) {
      ++failed_handshakes_;
      ERR_clear_error();
      SSL_free(conn->ssl);
      conn->ssl = nullptr;
      ::shutdown(conn->fd, SHUT_RDWR);
      return;
    }
  }
  std::string buf;
  char chunk[16384];
  bool open = true;
  while (open && !stopping_) {
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      long n = conn->read(chunk, sizeof chunk);
      if (n <= 0) {
        open = false;
        break;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    if (!open) break;
    Request req;
    std::string head = buf.substr(0, head_end);
    buf.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // position 4: "/a".
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // For a value of spaces alone the search gives npos, and erase then empties it. A repeated
        // header keeps its last value.
        req.headers[lower(line.substr(0, colon))] = value;
      }
      pos = e + 2;
    }
    std::size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
    while (buf.size() < length) {
      long n = conn->read(chunk, sizeof chunk);
      if (n <= 0) {
        open = false;
        break;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    if (!open) break;
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer goes out, so a client that has its response finds the request
      // in requests() and count().
      requests_.push_back(req);
    }
    Response resp = handler_(req);
    std::string_view body = resp.shared_body ? std::string_view(*resp.shared_body) : std::string_view(resp.body);
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (auto it = req.headers.find("connection"); it != req.headers.end() && lower(it->second) == "close") {
      out += "Connection: close\r\n";
      open = false;
    }
    out += "\r\n";
    if (!conn->write_all(out)) break;
    // HEAD gets the full body's length in the headers but no body. The loop condition still sees
    // open, so a requested close takes effect.
    if (req.method == "HEAD") continue;
    if (resp.piece_size == 0) {
      if (!conn->write_all(body)) break;
      continue;
    }
    bool sent = true;
    while (sent && !body.empty()) {
      std::this_thread::sleep_for(resp.piece_delay);
      auto piece = body.substr(0, resp.piece_size);
      // stopping_ is tested for each piece, so stop() does not wait for the rest of a slow body. A
      // 10-byte body with piece_size 4 goes out as 4, 4 and 2 bytes.
      sent = !stopping_ && conn->write_all(piece);
      body.remove_prefix(piece.size());
    }
    if (!sent) break;
  }
  if (conn->ssl) {
    SSL_shutdown(conn->ssl);
    SSL_free(conn->ssl);
  }
  ::shutdown(conn->fd, SHUT_RDWR);
}

}  // namespace zvk_testing::http
