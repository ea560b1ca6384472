#pragma once
// The Binding client: one Binding request to one server, asking which address
// the server sees. The transaction is a sans-I/O core (datagrams and time in,
// datagrams and a deadline out); binding_request() runs it on a UDP socket.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/webrtc/stack/stun/message.h"

namespace zvk_common::webrtc::stack::stun {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// 20 characters: the client identification sent as SOFTWARE.
inline constexpr std::string_view kSoftware = "pelmora-stun-client1";

struct BindingSettings {
  std::chrono::milliseconds interval{1000};  // the request is sent at once and again every interval
  std::chrono::milliseconds timeout{10000};  // overall limit
  std::size_t receive_buffer = 256;          // bytes of a datagram that are read
  std::string software{kSoftware};
};

class BindingTransaction {
 public:
  BindingTransaction(Endpoint server, BindingSettings settings = {},
                     TransactionId id = random_transaction_id());

  const Endpoint& server() const { return server_; }
  const TransactionId& transaction_id() const { return id_; }

  // The request, to be sent now; starts the clock.
  Bytes start(TimePoint now);
  // The request again when a retransmission is due; on the overall limit the
  // transaction ends with the time-out and nothing is returned.
  std::optional<Bytes> on_timer(TimePoint now);
  std::optional<TimePoint> next_deadline() const;

  // A datagram from `from`. Datagrams from any other address than the
  // server's are ignored (counted); the first one from the server decides.
  void on_datagram(const Endpoint& from, ByteView bytes);

  bool done() const { return result_.has_value(); }
  // Set once done: the mapped address, or the error.
  const std::optional<Result<Endpoint>>& result() const { return result_; }
  std::size_t ignored() const { return ignored_; }
  std::size_t sends() const { return sends_; }

 private:
  Endpoint server_;
  BindingSettings settings_;
  TransactionId id_;
  Bytes request_;
  TimePoint started_{};
  TimePoint next_send_{};
  std::optional<Result<Endpoint>> result_;
  std::size_t ignored_ = 0;
  std::size_t sends_ = 0;
};

// Reads a Binding response of the transaction `id`: the mapped address, or
// the error text the client reports.
Result<Endpoint> read_binding_response(const Endpoint& from, ByteView bytes, const TransactionId& id);

// One Binding request from `socket` (already open and bound) to `server`,
// run on the socket's executor.
boost::asio::awaitable<Result<Endpoint>> binding_request(boost::asio::ip::udp::socket& socket, Endpoint server,
                                                         BindingSettings settings = {});

}  // namespace zvk_common::webrtc::stack::stun
