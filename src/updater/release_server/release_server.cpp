/*
 * Serves canned HTTPS answers from threads: one accepts connections and each connection gets
 * another of its own. A connection thread finishes the handshake, reads request heads, records
 * each and answers from the route table, with 404 for unknown paths. Routes, the request list and
 * the connection list are shared under one mutex. Stopping wakes the acceptor through a pipe and
 * the connection threads by shutting their sockets down, and only after joining them frees what
 * they used.
 */
#include "src/updater/release_server/release_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <stdexcept>

namespace vodozarezuv::updater::release_server {

// Shared by the connection list and the serving thread. The descriptor stays open until stop() has
// joined that thread, so its number cannot be reused while someone may still shut it down.
struct ReleaseServer::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
};

namespace {

// Statuses not listed go out as "Other"; the numeric status is still the route's own.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Other";
  }
}

// Each write is capped at 1 MiB, which keeps the length within an int. False means the connection
// can carry nothing more.
bool write_all(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    int w = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
    if (w <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Route Route::ok(std::string body) {
  Route r;
  r.body = std::make_shared<const std::string>(std::move(body));
  return r;
}

Route Route::status_only(int status) {
  Route r;
  r.status = status;
  return r;
}

Route Route::redirect(const std::string& location, int status) {
  Route r;
  r.status = status;
  r.headers.emplace_back("Location", location);
  return r;
}

ReleaseServer::ReleaseServer(const zvk_testing::pki::ServerCert& cert) {
  // A client that hangs up mid-body must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, cert.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("release server: TLS set-up failed");
  ssl_ctx_ = ctx;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed port lets the system pick a free one, which getsockname then reads back.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    throw std::runtime_error("release server: cannot listen");
  port_ = ntohs(sa.sin_port);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("release server: pipe");
  // Started last, since the loop polls both the listening socket and the pipe at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ReleaseServer::~ReleaseServer() {
  stop();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

// Replaces an earlier route for the path. An answer already under way keeps its own copy of the
// old one.
void ReleaseServer::set(const std::string& path, Route route) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(route);
}

std::string ReleaseServer::connect_to(const std::string& host) const {
  return host + ":443:127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> ReleaseServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ReleaseServer::stop() {
  // Lets a test stop the server early and the destructor call this again.
  if (stopped_) return;
  stopped_ = true;
  stopping_ = true;
  char c = 0;
  (void)!::write(stop_pipe_[1], &c, 1);
  // Once the acceptor has ended, no connection or thread can be added, so the lists below are
  // complete.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (auto& conn : conns_) ::shutdown(conn->fd, SHUT_RDWR);
  }
  // Joined without the mutex, because a serving thread may need it to record its last request;
  // holding it here would deadlock.
  for (auto& t : threads_) t.join();
  for (auto& conn : conns_) {
    if (conn->ssl) SSL_free(conn->ssl);
    ::close(conn->fd);
  }
}

void ReleaseServer::accept_loop() {
  for (;;) {
    // Waits without a timeout; the byte written by stop() makes the second entry readable and ends
    // the loop.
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

bool ReleaseServer::send_response(Conn& conn, const std::string& method, const Route& route, bool close) {
  std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " + reason(route.status) + "\r\n";
  for (const auto& [k, v] : route.headers) head += k + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(route.body->size()) + "\r\n";
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  if (!write_all(conn.ssl, head)) return false;
  // HEAD still announces the length of the body it leaves out.
  if (method == "HEAD") return true;
  std::string_view body = *route.body;
  if (route.piece_size == 0) return write_all(conn.ssl, body);
  // With 25 bytes and a piece size of 10, pieces of 10, 10 and 5 go out. Checking the flag after
  // each delay lets stop() cut a slow body short.
  while (!body.empty()) {
    std::this_thread::sleep_for(route.piece_delay);
    if (stopping_) return false;
    auto piece = body.substr(0, route.piece_size);
    if (!write_all(conn.ssl, piece)) return false;
    body.remove_prefix(piece.size());
  }
  return true;
}

void ReleaseServer::serve(const std::shared_ptr<Conn>& conn) {
  conn->ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  SSL_set_fd(conn->ssl, conn->fd);
  if (SSL_accept(conn->ssl) != 1) {
    ++failed_handshakes_;
    ERR_clear_error();
    ::shutdown(conn->fd, SHUT_RDWR);
    return;
  }
  std::string buf;
  char chunk[8192];
  while (!stopping_) {
    std::size_t head_end;
    // One read may bring part of a head or several requests; whatever follows the blank line stays
    // in the buffer for the next round.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      int n = SSL_read(conn->ssl, chunk, sizeof chunk);
      if (n <= 0) {
        ::shutdown(conn->fd, SHUT_RDWR);
        return;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    // GET and HEAD carry no body: the head is the whole request.
    const std::string head = buf.substr(0, head_end);
    buf.erase(0, head_end + 4);
    const std::string first = head.substr(0, head.find("\r\n"));
    const auto sp1 = first.find(' ');
    // For "GET /a/b.json HTTP/1.1" the spaces are at 3 and 13, so the target is the 9 characters
    // from position 4.
    const auto sp2 = first.find(' ', sp1 + 1);
    const std::string method = first.substr(0, sp1);
    const std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    const bool close = lower(head).find("\r\nconnection: close") != std::string::npos;
    Route route = Route::status_only(404);
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer is sent, so a client that has its answer can count on finding
      // its request in the list. The route is copied under the same lock, and sending happens
      // outside it.
      requests_.push_back(method + " " + target);
      if (auto it = routes_.find(target); it != routes_.end()) route = it->second;
    }
    if (!send_response(*conn, method, route, close) || close) break;
  }
  SSL_shutdown(conn->ssl);
  ::shutdown(conn->fd, SHUT_RDWR);
}

}  // namespace vodozarezuv::updater::release_server
