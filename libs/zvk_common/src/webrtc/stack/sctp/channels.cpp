/*
 * Runs data channels over an SCTP association by turning its stream events into channel events and
 * channel calls into stream sends and resets. The association must be fed first. process() then
 * drains its events through on_message() and the two reset handlers into a queue that poll_event()
 * empties in order. The channel map is shared by all of these, and an entry outlives close() until
 * both directions of its stream are reset. Whoever reads a message event must give its wire_bytes
 * back to the association.
 */
#include "libs/zvk_common/src/webrtc/stack/sctp/channels.h"

#include <fmt/format.h>

#include "libs/zvk_common/src/log/log.h"

namespace zvk_common::webrtc::stack::sctp {
namespace {
constexpr const char* kLog = "zvk_common::webrtc::stack::sctp";
}

// Only a reference to the association is kept, so it must outlive this set.
ChannelSet::ChannelSet(Association& association, bool dtls_client) : a_(association), dtls_client_(dtls_client) {}

IoResult<std::uint16_t> ChannelSet::open(const ChannelParams& params, TimePoint now) {
  if (!a_.established()) return io_fail(IoKind::NotConnected, "SCTP association is not established");
  // Our sending is always ordered and fully reliable, so we offer nothing else.
  if (!params.ordered || params.max_retransmits || params.max_packet_lifetime_ms)
    return io_fail(IoKind::Unsupported, "only ordered, fully reliable data channels can be opened");
  // The OPEN carries both lengths in 16-bit fields, so a longer string would be cut to a wrong
  // length there.
  if (params.label.size() > 0xFFFF || params.protocol.size() > 0xFFFF)
    return io_fail(IoKind::InvalidInput, "data channel label or protocol is too long");
  std::uint32_t limit = a_.outbound_streams();
  // Held in 32 bits so that stepping by 2 beyond 65535 cannot wrap round to a low id. With a limit
  // of 4 the DTLS client can get 0 and 2, the server 1 and 3.
  std::uint32_t id = dtls_client_ ? 0 : 1;
  while (id < limit && channels_.count(std::uint16_t(id))) id += 2;
  if (id >= limit) return io_fail(IoKind::AddrNotAvailable, "no free data channel id");
  auto open = encode_dcep_open(DcepOpen::from(params));
  // The OPEN goes ordered, and so does everything until the ACK.
  if (auto r = a_.send(std::uint16_t(id), ppid::Dcep, open, false, now); !r) return std::unexpected(r.error());
  Channel c;
  c.params = params;
  c.local = true;
  channels_.emplace(std::uint16_t(id), std::move(c));
  return std::uint16_t(id);
}

IoResult<void> ChannelSet::send(std::uint16_t id, ByteView data, bool binary, TimePoint now) {
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.closing || it->second.in_reset)
    return io_fail(IoKind::BrokenPipe, fmt::format("data channel {} is closed", id));
  const Channel& c = it->second;
  // open() admits ordered channels only, so in practice this is true just for a channel the peer
  // opened as unordered, which needs no ACK from the peer first.
  bool unordered = !c.params.ordered && (c.acked || !c.local);
  // An SCTP message cannot have zero length, so one filler byte is sent and the PPID tells the
  // receiver to ignore it.
  static constexpr std::uint8_t kZero[1] = {0};
  if (data.empty()) return a_.send(id, binary ? ppid::BinaryEmpty : ppid::StringEmpty, kZero, unordered, now);
  return a_.send(id, binary ? ppid::Binary : ppid::String, data, unordered, now);
}

// Writing stops at once, but the entry stays so that messages the peer sent before its own reset
// still come through. A second call does nothing.
void ChannelSet::close(std::uint16_t id, TimePoint now) {
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.closing) return;
  it->second.closing = true;
  a_.reset_streams({id}, now);
}

// Resets a stream whose OPEN is not accepted. An unknown stream gets a placeholder entry already
// marked as told, so its messages are dropped and no Closed event is raised. An existing channel
// keeps its own mark and does report Closed once the peer resets.
void ChannelSet::refuse(std::uint16_t stream, TimePoint now) {
  auto it = channels_.find(stream);
  if (it == channels_.end()) {
    Channel c;
    c.closed_told = true;  // nobody knew this one
    it = channels_.emplace(stream, std::move(c)).first;
  }
  if (!it->second.closing) {
    // Set wherever a reset is requested, here, in close() and in on_incoming_reset(), so one entry
    // asks for its reset only once.
    it->second.closing = true;
    a_.reset_streams({stream}, now);
  }
}

void ChannelSet::on_dcep(std::uint16_t stream, const Bytes& data, TimePoint now) {
  if (data.empty()) return;
  if (data[0] == kDcepAck) {
    auto it = channels_.find(stream);
    // An ACK for an unknown stream, for a channel the peer opened, or a repeated one changes
    // nothing.
    if (it != channels_.end() && it->second.local && !it->second.acked) {
      it->second.acked = true;
      events_.push_back(channel_event::Acked{stream});
    }
    return;
  }
  if (data[0] != kDcepOpen) {
    LOG_DEBUG(kLog, "DCEP message of type {} on stream {} ignored", unsigned(data[0]), stream);
    return;
  }
  auto open = decode_dcep_open(data);
  if (!open) {
    LOG_WARN(kLog, "{} on stream {}; resetting the stream", open.error().message, stream);
    refuse(stream, now);
    return;
  }
  // The peer is the DTLS client exactly when we are not, and the client owns the even ids.
  bool theirs_even = !dtls_client_;
  if ((stream % 2 == 0) != theirs_even) {
    LOG_WARN(kLog, "DCEP OPEN on stream {} of the wrong parity; resetting the stream", stream);
    refuse(stream, now);
    return;
  }
  if (channels_.count(stream)) {
    LOG_WARN(kLog, "DCEP OPEN on busy stream {}; resetting the stream", stream);
    refuse(stream, now);
    return;
  }
  auto ack = encode_dcep_ack();
  // The channel is recorded and announced only after the association has taken the ACK.
  if (!a_.send(stream, ppid::Dcep, ack, false, now)) return;
  Channel c;
  c.params = open->params();
  // Copied, not moved, because the event below still reads the params.
  channels_.emplace(stream, c);
  events_.push_back(channel_event::RemoteOpened{stream, c.params});
}

void ChannelSet::on_message(event::Message m, TimePoint now) {
  if (m.ppid == ppid::Dcep) {
    // DCEP messages never reach the reader of the events, so their bytes are given back here.
    a_.consume(m.data.size(), now);
    on_dcep(m.stream, m.data, now);
    return;
  }
  auto it = channels_.find(m.stream);
  // A channel we are closing still delivers until its Closed event has been queued. Refused
  // streams are marked as told from the start and so deliver nothing.
  if (it == channels_.end() || it->second.in_reset || (it->second.closing && it->second.closed_told)) {
    LOG_DEBUG(kLog, "message on stream {} without a channel dropped", m.stream);
    a_.consume(m.data.size(), now);
    return;
  }
  channel_event::Message out;
  out.id = m.stream;
  // Taken before the data is moved out. For the empty kinds it still counts the filler byte, while
  // data stays empty.
  out.wire_bytes = m.data.size();
  switch (m.ppid) {
    case ppid::StringEmpty:
      out.binary = false;
      break;
    case ppid::BinaryEmpty:
      break;
    case ppid::String:
    case ppid::StringPartial:
      out.binary = false;
      out.data = std::move(m.data);
      break;
    // Any other PPID, known or not, is passed on as binary.
    default:
      out.data = std::move(m.data);
      break;
  }
  events_.push_back(std::move(out));
}

void ChannelSet::on_incoming_reset(const std::vector<std::uint16_t>& streams, TimePoint now) {
  // Ids are collected first because the loop below can erase entries. An empty list means every
  // stream, here every channel in the map.
  std::vector<std::uint16_t> ids = streams;
  if (ids.empty())
    for (auto& [id, c] : channels_) ids.push_back(id);
  for (std::uint16_t id : ids) {
    auto it = channels_.find(id);
    if (it == channels_.end()) continue;
    Channel& c = it->second;
    c.in_reset = true;
    if (!c.closing) {
      // The peer closed: close our direction too.
      c.closing = true;
      a_.reset_streams({id}, now);
    }
    if (!c.closed_told) {
      // Closed is queued at the peer's reset, even if our own is still under way, and at most once
      // per channel.
      c.closed_told = true;
      events_.push_back(channel_event::Closed{id});
    }
    forget_if_done(id);
  }
}

void ChannelSet::on_outgoing_reset(const std::vector<std::uint16_t>& streams) {
  for (std::uint16_t id : streams) {
    auto it = channels_.find(id);
    if (it == channels_.end()) continue;
    it->second.out_reset = true;
    forget_if_done(id);
  }
}

// The two resets may finish in either order, so both handlers call this. Once the entry is gone,
// open() can hand out the id again and an OPEN from the peer no longer finds the stream busy.
void ChannelSet::forget_if_done(std::uint16_t id) {
  auto it = channels_.find(id);
  if (it != channels_.end() && it->second.in_reset && it->second.out_reset) channels_.erase(it);
}

void ChannelSet::process(TimePoint now) {
  while (auto e = a_.poll_event()) {
    if (std::holds_alternative<event::Established>(*e)) {
      events_.push_back(channel_event::Established{});
    } else if (auto* m = std::get_if<event::Message>(&*e)) {
      on_message(std::move(*m), now);
    } else if (auto* r = std::get_if<event::IncomingReset>(&*e)) {
      on_incoming_reset(r->streams, now);
    } else if (auto* o = std::get_if<event::OutgoingReset>(&*e)) {
      on_outgoing_reset(o->streams);
    } else if (auto* c = std::get_if<event::Closed>(&*e)) {
      // No resets can follow once the association is gone, so each channel not yet reported is
      // closed here, ahead of the final AssociationClosed.
      for (auto& [id, ch] : channels_)
        if (!ch.closed_told) events_.push_back(channel_event::Closed{id});
      channels_.clear();
      events_.push_back(channel_event::AssociationClosed{c->aborted, c->reason});
    }
  }
}

std::optional<ChannelEvent> ChannelSet::poll_event() {
  if (events_.empty()) return std::nullopt;
  ChannelEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// True for a channel of ours as soon as open() returns, before the peer's ACK.
bool ChannelSet::is_open(std::uint16_t id) const {
  auto it = channels_.find(id);
  return it != channels_.end() && !it->second.closing && !it->second.in_reset;
}

// The pointer leads into the map and is valid only until the entry is erased, which process() may
// do. A closing channel still has its params.
const ChannelParams* ChannelSet::params(std::uint16_t id) const {
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : &it->second.params;
}

}  // namespace zvk_common::webrtc::stack::sctp
