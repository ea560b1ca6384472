#pragma once
// The socket every TCP connect of the system starts from, and the deadline
// rules of the connect steps.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "libs/zvk_common/src/base/error.h"

namespace zvk_common::tcp {

namespace asio = boost::asio;
using SocketAddress = asio::ip::tcp::endpoint;
using Clock = std::chrono::steady_clock;

// When a bind to port 0 takes its port: at the bind, or (for a socket about
// to connect) at the connect.
enum class PortChoice { AtBind, AtConnect };

// A non-blocking, close-on-exec TCP socket of the address's family with
// SO_REUSEPORT and SO_REUSEADDR set (failures of those ignored), bound to the
// address (an IPv6 address keeps its flow information and scope id).
// AtConnect with port 0 leaves the port to the connect, where the kernel
// needs only a free address-and-port pair for that one destination: a
// port taken at the bind must be free for every destination, and the search
// for one slows down as closed connections pile up in TIME_WAIT. Where the
// system has no such option the port is taken at the bind.
IoResult<asio::ip::tcp::socket> new_tcp_socket(const asio::any_io_executor& executor, const SocketAddress& local,
                                               PortChoice port_choice = PortChoice::AtBind);

// 0.0.0.0:0 or [::]:0, by the family of the address about to be connected.
SocketAddress unspecified_local_for(const SocketAddress& remote);

// Now plus ms; a deadline the clock cannot hold is replaced by one 30 years
// (946,080,000 s) ahead.
Clock::time_point deadline_after_ms(std::uint64_t ms);

// The elapsed-deadline error: kind TimedOut, "deadline has elapsed".
IoError deadline_elapsed();
inline bool is_deadline_elapsed(const IoError& e) {
  return e.kind == IoKind::TimedOut && e.message == "deadline has elapsed";
}

// Switches Nagle's algorithm off; a failure is ignored.
void set_nodelay(asio::ip::tcp::socket& socket);

// Runs `on_expiry` once when the deadline passes before disarm(). The steps
// it guards close their streams from it: a TLS session or a proxy exchange
// cannot be cancelled half way, only ended.
class Watchdog {
 public:
  Watchdog(const asio::any_io_executor& executor, Clock::time_point deadline, std::function<void()> on_expiry);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Stops it; true when it had already fired.
  bool disarm();
  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool armed = true;
    bool fired = false;
    std::function<void()> on_expiry;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

// The address of the socket's local end.
IoResult<SocketAddress> local_address_of(const asio::ip::tcp::socket& socket);

}  // namespace zvk_common::tcp
