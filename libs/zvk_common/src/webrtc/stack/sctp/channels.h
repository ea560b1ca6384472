#pragma once
// Data channels over one association (RFC 8831): DCEP opening, the PPIDs of
// text, binary and empty messages, and closing by resetting both directions
// of a stream. Sans-I/O like the association it drives: after feeding the
// association, call process() and read the channel events.

#include <map>
#include <variant>

#include "libs/zvk_common/src/webrtc/stack/sctp/association.h"
#include "libs/zvk_common/src/webrtc/stack/sctp/dcep.h"

namespace zvk_common::webrtc::stack::sctp {

namespace channel_event {
struct Established {};
// A channel the peer opened; its ACK is on the way.
struct RemoteOpened {
  std::uint16_t id = 0;
  ChannelParams params;
};
// The peer acknowledged a channel we opened.
struct Acked {
  std::uint16_t id = 0;
};
struct Message {
  std::uint16_t id = 0;
  bool binary = true;
  Bytes data;                  // empty for an empty message
  std::size_t wire_bytes = 0;  // to give back with Association::consume()
};
// Both directions of the channel are reset (or the channel was refused);
// every message before it was delivered.
struct Closed {
  std::uint16_t id = 0;
};
struct AssociationClosed {
  bool aborted = false;
  std::string reason;
};
}  // namespace channel_event
using ChannelEvent = std::variant<channel_event::Established, channel_event::RemoteOpened, channel_event::Acked,
                                  channel_event::Message, channel_event::Closed, channel_event::AssociationClosed>;

class ChannelSet {
 public:
  // The DTLS client takes the even stream ids, the server the odd ones.
  ChannelSet(Association& association, bool dtls_client);

  // Opens an ordered, fully reliable channel on the next free id of our
  // parity and sends its OPEN.
  IoResult<std::uint16_t> open(const ChannelParams& params, TimePoint now);
  // Sends one whole message; an empty one goes as a single zero byte.
  IoResult<void> send(std::uint16_t id, ByteView data, bool binary, TimePoint now);
  // Resets our direction; the channel is closed once the peer resets its own.
  void close(std::uint16_t id, TimePoint now);

  // Turns the association's events into channel events.
  void process(TimePoint now);
  std::optional<ChannelEvent> poll_event();

  bool is_open(std::uint16_t id) const;
  const ChannelParams* params(std::uint16_t id) const;

 private:
  struct Channel {
    ChannelParams params;
    bool local = false;
    bool acked = false;
    bool closing = false;      // our reset asked for
    bool out_reset = false;    // our direction reset
    bool in_reset = false;     // the peer's direction reset
    bool closed_told = false;
  };
  void on_message(event::Message m, TimePoint now);
  void on_dcep(std::uint16_t stream, const Bytes& data, TimePoint now);
  void refuse(std::uint16_t stream, TimePoint now);
  void on_incoming_reset(const std::vector<std::uint16_t>& streams, TimePoint now);
  void on_outgoing_reset(const std::vector<std::uint16_t>& streams);
  void forget_if_done(std::uint16_t id);

  Association& a_;
  bool dtls_client_;
  std::map<std::uint16_t, Channel> channels_;
  std::deque<ChannelEvent> events_;
};

}  // namespace zvk_common::webrtc::stack::sctp
