/*
 * Creates non-blocking TCP sockets with plain system calls, hands them to Asio, and supplies the
 * deadline arithmetic and the timer that ends overdue steps. new_tcp_socket holds the raw
 * descriptor itself until Asio has taken it over, so a failed bind or assign has to close it by
 * hand. A Watchdog and its pending timer handler share one State object, which therefore outlives
 * the Watchdog if the handler is still queued. No lock guards that state, so the handler and
 * disarm() must not run at the same time.
 */
#include "libs/zvk_common/src/tcp/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "libs/zvk_common/src/bytes_codec/framed.h"

namespace zvk_common::tcp {

IoResult<asio::ip::tcp::socket> new_tcp_socket(const asio::any_io_executor& executor, const SocketAddress& local,
                                               PortChoice port_choice) {
  const auto protocol = local.protocol();
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#ifdef IP_BIND_ADDRESS_NO_PORT
  // Also taken by IPv6 sockets; a failure leaves the port to the bind.
  if (port_choice == PortChoice::AtConnect && local.port() == 0)
    (void)::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
#else
  (void)port_choice;
#endif
  // Asio's endpoint holds the whole sockaddr_in6, flow information and scope id included.
  if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
    // close() may overwrite errno, so the bind error is saved before the descriptor is released.
    int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  boost::system::error_code ec;
  asio::ip::tcp::socket socket(executor);
  // Once this succeeds the socket owns fd and closes it; until then no destructor would.
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(bytes_codec::io_error_from(ec));
  }
  return socket;
}

SocketAddress unspecified_local_for(const SocketAddress& remote) {
  if (remote.address().is_v6()) return SocketAddress(asio::ip::address_v6::any(), 0);
  return SocketAddress(asio::ip::address_v4::any(), 0);
}

Clock::time_point deadline_after_ms(std::uint64_t ms) {
  const auto now = Clock::now();
  using Rep = Clock::duration::rep;
  const Rep room = std::numeric_limits<Rep>::max() - now.time_since_epoch().count();
  const auto room_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(room)).count();
  // room_ms is rounded down, so a smaller ms cannot overflow the sum. Comparing as unsigned also
  // catches values above the signed range, such as UINT64_MAX, before the cast below.
  if (ms >= static_cast<std::uint64_t>(room_ms)) return now + std::chrono::seconds(946'080'000);
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

IoError deadline_elapsed() { return IoError{IoKind::TimedOut, "deadline has elapsed"}; }

void set_nodelay(asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
}

Watchdog::Watchdog(const asio::any_io_executor& executor, Clock::time_point deadline,
                   std::function<void()> on_expiry)
    : state_(std::make_shared<State>()), timer_(executor, deadline) {
  state_->on_expiry = std::move(on_expiry);
  timer_.async_wait([state = state_](const boost::system::error_code& ec) {
    // A cancelled wait arrives with ec set. An expiry that was already queued when disarm() ran
    // arrives without an error, and only the armed flag stops it.
    if (ec || !state->armed) return;
    state->armed = false;
    state->fired = true;
    if (state->on_expiry) state->on_expiry();
  });
}

Watchdog::~Watchdog() { disarm(); }

bool Watchdog::disarm() {
  state_->armed = false;
  // Releases whatever the callback captured now, since the queued handler may keep State alive for
  // longer.
  state_->on_expiry = nullptr;
  timer_.cancel();
  return state_->fired;
}

IoResult<SocketAddress> local_address_of(const asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  auto address = socket.local_endpoint(ec);
  if (ec) return std::unexpected(bytes_codec::io_error_from(ec));
  return address;
}

}  // namespace zvk_common::tcp
