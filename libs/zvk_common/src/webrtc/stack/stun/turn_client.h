#pragma once
// The TURN client (RFC 8656, UDP relay) as a sans-I/O core: one allocation on
// one server. Messages for the server and a deadline come out; the caller
// carries them over UDP or over a TLS stream (where ChannelData is padded to
// 4 bytes and nothing is retransmitted).

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "libs/zvk_common/src/webrtc/stack/stun/binding_client.h"
#include "libs/zvk_common/src/webrtc/stack/stun/message.h"

namespace zvk_common::webrtc::stack::stun {

struct TurnSettings {
  std::chrono::seconds lifetime{600};                 // asked for in Allocate
  std::chrono::seconds permission_refresh{240};       // permissions last 5 minutes
  std::chrono::seconds channel_refresh{540};          // channel bindings last 10 minutes
  std::chrono::milliseconds rto{500};                 // UDP retransmission, doubled each time
  int max_sends = 7;                                  // then the request times out
  std::chrono::milliseconds stream_timeout{10000};    // a request on a stream
  std::chrono::milliseconds allocate_timeout{5000};   // the allocation as a whole, before it exists
  std::size_t max_queued = 16;                        // datagrams waiting for a permission
};

struct TurnAllocated {
  Endpoint relayed;
  Endpoint mapped;
  std::chrono::seconds lifetime;
};
struct TurnFailed {
  int code = 0;  // 0: no answer
  std::string reason;
};
struct TurnPeerData {
  Endpoint peer;
  Bytes bytes;
};
struct TurnChannelBound {
  Endpoint peer;
  std::uint16_t channel;
};
using TurnEvent = std::variant<TurnAllocated, TurnFailed, TurnPeerData, TurnChannelBound>;

// ChannelData: channel number and payload, or nothing when the bytes are not
// a whole ChannelData message (on a stream, padding may follow).
struct ChannelData {
  std::uint16_t channel;
  ByteView data;
};
std::optional<ChannelData> read_channel_data(ByteView bytes);
Bytes write_channel_data(std::uint16_t channel, ByteView data, bool pad);
// A Data indication's peer and payload.
std::optional<TurnPeerData> read_data_indication(const Message& m);

// Splits a byte stream into whole STUN and ChannelData messages.
class StreamFramer {
 public:
  void push(ByteView bytes);
  // The next whole message (ChannelData without its padding); nothing until
  // one is complete. A stream that cannot be framed sets broken().
  std::optional<Bytes> next();
  bool broken() const { return broken_; }

 private:
  Bytes buffer_;
  bool broken_ = false;
};

class TurnAllocation {
 public:
  TurnAllocation(Endpoint server, std::string username, std::string password, bool stream,
                 TurnSettings settings = {});
  ~TurnAllocation();

  const Endpoint& server() const { return server_; }
  bool allocated() const { return relayed_.has_value(); }
  std::optional<Endpoint> relayed() const { return relayed_; }

  void start(TimePoint now);
  // One whole message from the server.
  void on_server_message(ByteView bytes, TimePoint now);
  void on_timer(TimePoint now);
  std::optional<TimePoint> next_deadline() const;

  std::optional<Bytes> poll_transmit();
  std::optional<TurnEvent> poll_event();

  // Relays a datagram to a peer: through a channel once one is bound, in a
  // Send indication otherwise; the first datagram to a new peer address waits
  // for its permission.
  void send_to(const Endpoint& peer, ByteView data, TimePoint now);
  void bind_channel(const Endpoint& peer, TimePoint now);
  bool channel_bound(const Endpoint& peer) const;
  // Ends the allocation with a Refresh of lifetime 0.
  void close(TimePoint now);
  // Whether the message belongs to one of this allocation's transactions.
  bool owns(const Message& m) const { return txns_.count(m.transaction_id) > 0; }

 private:
  enum class Kind { Allocate, Refresh, Permission, Channel };
  struct Txn {
    Kind kind;
    Endpoint peer;
    Message request;  // re-encoded with the current nonce when retried
    int sends = 0;
    TimePoint next{};
    std::chrono::milliseconds rto{0};
    TimePoint deadline{};
  };
  struct Permission {
    bool installed = false;
    bool pending = false;
    TimePoint refresh_at{};
    std::deque<std::pair<Endpoint, Bytes>> queued;
  };
  struct Channel {
    std::uint16_t number;
    bool bound = false;
    bool pending = false;
    TimePoint refresh_at{};
  };
  void request(Kind kind, Message m, const Endpoint& peer, TimePoint now);
  void transmit(Txn& t, TimePoint now);
  Bytes encode_request(const Message& m) const;
  void on_response(const Message& m, ByteView bytes, TimePoint now);
  void create_permission(const boost::asio::ip::address& ip, TimePoint now);
  void send_indication(const Endpoint& peer, ByteView data);

  Endpoint server_;
  std::string username_;
  std::string password_;
  bool stream_;
  TurnSettings settings_;
  std::string realm_;
  std::string nonce_;
  Bytes key_;
  bool authenticated_ = false;
  bool closed_ = false;
  std::optional<Endpoint> relayed_;
  std::optional<TimePoint> refresh_at_;
  std::map<TransactionId, Txn> txns_;
  std::map<boost::asio::ip::address, Permission> permissions_;
  std::map<Endpoint, Channel> channels_;
  std::map<std::uint16_t, Endpoint> channel_peers_;
  std::uint16_t next_channel_ = 0x4000;
  std::deque<Bytes> out_;
  std::deque<TurnEvent> events_;
};

}  // namespace zvk_common::webrtc::stack::stun
