#pragma once
// The one datagram path that ICE gives the layers above it (DTLS, then SCTP):
// the selected candidate pair, with its state.
//
// Threading: every method may be called from any thread. Handlers run one at
// a time on the path's strand (executor()), never inside a call of the
// caller's, so a handler may call back into the path. A datagram sent while no
// pair is selected (new, checking, failed, closed) is dropped; one sent while
// disconnected still goes out on the last selected pair, since consent may
// come back.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace zvk_common::webrtc::stack::ice {

enum class PathState { New, Checking, Connected, Disconnected, Failed, Closed };

// "new", "checking", "connected", "disconnected", "failed", "closed".
std::string_view path_state_name(PathState state);

class DatagramPath {
 public:
  using ReceiveHandler = std::function<void(std::span<const std::uint8_t> datagram)>;
  using StateHandler = std::function<void(PathState state)>;

  virtual ~DatagramPath() = default;

  // The strand on which handlers run.
  virtual boost::asio::any_io_executor executor() const = 0;
  virtual PathState state() const = 0;

  // Queues one datagram on the selected pair; never blocks.
  virtual void send(std::span<const std::uint8_t> datagram) = 0;

  // Each datagram that arrives on the selected pair and is not STUN. One
  // handler; setting another replaces it. Datagrams that arrive before a
  // handler is set are kept (up to a small bound) and handed to the first one.
  virtual void on_receive(ReceiveHandler handler) = 0;
  // Every change of state, in order; the first call sees the current state.
  virtual void on_state(StateHandler handler) = 0;

  // Ends the path (state closed); sends and handlers stop. Idempotent.
  virtual void close() = 0;
};

using DatagramPathPtr = std::shared_ptr<DatagramPath>;

}  // namespace zvk_common::webrtc::stack::ice
