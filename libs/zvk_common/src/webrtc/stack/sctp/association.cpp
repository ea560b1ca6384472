/*
 * Runs one SCTP association as a state machine that touches no socket or clock: packets, timeouts
 * and application calls come in with the current time, and finished packets and events are queued
 * for the caller to collect. Handlers mostly queue control chunks or set a flag, and flush then
 * turns those, a due SACK, retransmissions and new data into packets. Received payload is counted
 * from its first fragment until the application reports it consumed, and that count shrinks the
 * advertised window. The caller should collect packets and events after each call, then use
 * next_deadline to decide when to call handle_timeout.
 */
#include "libs/zvk_common/src/webrtc/stack/sctp/association.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "libs/zvk_common/src/log/log.h"

namespace zvk_common::webrtc::stack::sctp {
namespace {

constexpr const char* kLog = "zvk_common::webrtc::stack::sctp";
// Offered in both directions during set-up. apply_peer later lowers the outgoing count to what the
// peer accepts.
constexpr std::uint16_t kStreams = 65535;
// The expiry after the eighth retry ends set-up. on_init_ack clears the counter, so INIT and
// COOKIE-ECHO each get the full number of tries.
constexpr int kMaxInitRetries = 8;
constexpr int kMaxShutdownRetries = 10;
// The receive window counts payload bytes only, so a flood of tiny chunks could cost far more
// memory than it shows. This caps the number of stored pieces as well.
constexpr std::size_t kMaxHeldChunks = 16384;
// A message that reaches this many chunks is treated as too large, which also bounds how far
// try_assemble walks for one arriving chunk.
constexpr std::size_t kMaxRunChunks = 4096;
constexpr std::size_t kMaxDuplicatesReported = 16;
constexpr std::int64_t kCookieLifetimeMs = 60000;
// Five 32-bit fields, two 16-bit fields, one flag byte and a 64-bit time make 33 bytes.
// make_cookie and open_cookie both depend on this layout, so the three must change together.
constexpr std::size_t kCookieBody = 4 * 5 + 2 * 2 + 1 + 8;
constexpr std::uint16_t kCauseUnrecognizedChunk = 6;
constexpr std::uint16_t kCauseUserAbort = 12;

std::int64_t ms_of(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Zero cannot be used as a tag: INIT packets carry 0, and peer_tag_ == 0 means here that the peer
// is not known yet.
std::uint32_t random_u32_nonzero() {
  std::uint32_t v = 0;
  while (v == 0) v = randombytes_random();
  return v;
}

// The length field leaves out the padding while the returned bytes include it. A 5-byte value
// gives a length of 9 and three zero bytes, 12 in all, so chunks can be laid end to end.
Bytes make_chunk(std::uint8_t type, std::uint8_t flags, ByteView value) {
  Bytes b;
  b.reserve(padded(kChunkHeaderSize + value.size()));
  b.push_back(type);
  b.push_back(flags);
  put_u16(b, std::uint16_t(kChunkHeaderSize + value.size()));
  b.insert(b.end(), value.begin(), value.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}

// The states in which DATA, SACK, FORWARD-TSN and RE-CONFIG are still handled. ShutdownAckSent is
// left out because it is entered only after our own data was acknowledged and the peer announced
// its shutdown.
bool data_state(State s) {
  return s == State::Established || s == State::ShutdownPending || s == State::ShutdownSent ||
         s == State::ShutdownReceived;
}

// Lowers acc to t when t is set and sooner; an unset optional means the timer is not running and
// changes nothing.
void earliest(std::optional<TimePoint>& acc, const std::optional<TimePoint>& t) {
  if (t && (!acc || *t < *acc)) acc = t;
}

}  // namespace

std::string_view state_name(State s) {
  switch (s) {
    case State::Idle: return "idle";
    case State::Listening: return "listening";
    case State::CookieWait: return "cookie-wait";
    case State::CookieEchoed: return "cookie-echoed";
    case State::Established: return "established";
    case State::ShutdownPending: return "shutdown-pending";
    case State::ShutdownSent: return "shutdown-sent";
    case State::ShutdownReceived: return "shutdown-received";
    case State::ShutdownAckSent: return "shutdown-ack-sent";
    case State::Closed: return "closed";
  }
  // The switch has no default case, so a compiler that checks enum switches can point out a state
  // added without a name.
  return "?";
}

// Members are initialised in the order the class declares them, so local_initial_tsn_ must be
// declared before the three members derived from it. cum_acked_ starts one below the first TSN, as
// if everything before it had been acknowledged; the subtraction wraps correctly when the first
// TSN is 0.
Association::Association(AssociationConfig config, Role role, TimePoint /*now*/)
    : config_(config),
      role_(role),
      rto_(config.congestion),
      cookie_key_(crypto_auth_hmacsha256_KEYBYTES),
      local_tag_(random_u32_nonzero()),
      local_initial_tsn_(randombytes_random()),
      next_tsn_(local_initial_tsn_),
      cum_acked_(local_initial_tsn_ - 1),
      cwnd_(config.congestion.initial_cwnd),
      next_request_seq_(local_initial_tsn_) {
  if (sodium_init() < 0) std::abort();  // no safe randomness: nothing can go on
  randombytes_buf(cookie_key_.data(), cookie_key_.size());
  // A message is reassembled inside the window: a smaller window could never
  // complete the largest message.
  config_.receive_window = std::max<std::uint32_t>(config_.receive_window, std::uint32_t(config_.max_message_size));
  // The INIT or INIT-ACK advertises the whole window, so this matches what the peer will first be
  // told.
  last_advertised_rwnd_ = config_.receive_window;
}

std::chrono::nanoseconds Association::rto() const {
  return std::chrono::nanoseconds(std::llround(rto_.rto_ms() * 1e6));
}

// A server first waits for the peer's INIT. If none comes within server_init_delay, handle_timeout
// makes it send one itself, and from then on it acts like a client.
void Association::start(TimePoint now) {
  if (state_ != State::Idle) return;
  if (role_ == Role::Client) {
    send_init(now);
  } else {
    state_ = State::Listening;
    server_init_ = now + config_.server_init_delay;
  }
}

// ---- set-up -----------------------------------------------------------------

void Association::send_init(TimePoint now) {
  // Serves both the first INIT and its retransmissions. Tag and initial TSN stay the same each
  // time, so an INIT-ACK to any of the copies is valid.
  InitChunk init;
  init.initiate_tag = local_tag_;
  init.a_rwnd = config_.receive_window;
  init.outbound_streams = kStreams;
  init.inbound_streams = kStreams;
  init.initial_tsn = local_initial_tsn_;
  PacketBuilder p(CommonHeader{config_.local_port, config_.remote_port, 0});
  p.add_chunk(chunk_type::Init, 0, encode_init(init, {}, {}));
  out_packets_.push_back(std::move(p).finish());
  // Only the first INIT loads the base timeout. On a retransmission the state is already
  // CookieWait, and the doubled value set by handle_timeout must survive.
  if (state_ != State::CookieWait) {
    state_ = State::CookieWait;
    t1_rto_ms_ = rto_.rto_ms();
  }
  server_init_.reset();
  t1_ = now + std::chrono::nanoseconds(std::llround(t1_rto_ms_ * 1e6));
}

// Packs what is needed to set up the association into a cookie, so that answering an INIT stores
// nothing about the peer. The HMAC lets open_cookie recognise its own work when the peer echoes it
// back. The field order here fixes the offsets read there.
Bytes Association::make_cookie(const InitChunk& peer, TimePoint now) const {
  Bytes c;
  c.reserve(kCookieBody + crypto_auth_hmacsha256_BYTES);
  put_u32(c, local_tag_);
  put_u32(c, peer.initiate_tag);
  put_u32(c, local_initial_tsn_);
  put_u32(c, peer.initial_tsn);
  put_u32(c, peer.a_rwnd);
  put_u16(c, peer.outbound_streams);
  put_u16(c, peer.inbound_streams);
  c.push_back(std::uint8_t((peer.reconfig ? 1 : 0) | (peer.forward_tsn ? 2 : 0)));
  std::uint64_t created = static_cast<std::uint64_t>(ms_of(now));
  put_u32(c, std::uint32_t(created >> 32));
  put_u32(c, std::uint32_t(created));
  std::uint8_t mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256(mac, c.data(), c.size(), cookie_key_.data());
  c.insert(c.end(), mac, mac + sizeof mac);
  return c;
}

// The exact size is checked first, because everything after it reads at fixed offsets, and the MAC
// is verified before a field is used. A cookie of age 60000 ms is still accepted, one of 60001 ms
// is not.
std::optional<Association::Cookie> Association::open_cookie(ByteView b, TimePoint now) const {
  if (b.size() != kCookieBody + crypto_auth_hmacsha256_BYTES) return std::nullopt;
  if (crypto_auth_hmacsha256_verify(b.data() + kCookieBody, b.data(), kCookieBody, cookie_key_.data()) != 0)
    return std::nullopt;
  const std::uint8_t* p = b.data();
  Cookie c;
  c.local_tag = read_u32(p);
  c.peer_tag = read_u32(p + 4);
  c.local_tsn = read_u32(p + 8);
  c.peer_tsn = read_u32(p + 12);
  c.peer_rwnd = read_u32(p + 16);
  c.peer_os = read_u16(p + 20);
  c.peer_mis = read_u16(p + 22);
  c.reconfig = p[24] & 1;
  c.forward_tsn = p[24] & 2;
  // The shift binds tighter than the bitwise or, so the word at offset 25 becomes the high half
  // and the one at 29 the low half, as make_cookie wrote them.
  c.created_ms = static_cast<std::int64_t>(std::uint64_t(read_u32(p + 25)) << 32 | read_u32(p + 29));
  std::int64_t age = ms_of(now) - c.created_ms;
  if (age < 0 || age > kCookieLifetimeMs) return std::nullopt;
  // The cookie must also name this association's current tag and initial TSN, since the receive
  // and send state rest on them.
  if (c.local_tag != local_tag_ || c.local_tsn != local_initial_tsn_) return std::nullopt;
  return c;
}

// Answers with an INIT-ACK but leaves the state and the peer's values alone, as they all travel in
// the cookie. That is why it also works in CookieWait and CookieEchoed: when both sides send INIT
// at once, each can finish from the other's cookie, because the local tag and TSN are the same in
// every message.
void Association::on_init(const RawChunk& c, std::uint32_t /*packet_tag*/) {
  if (state_ != State::Idle && state_ != State::Listening && state_ != State::CookieWait &&
      state_ != State::CookieEchoed)
    return;
  auto init = decode_init(c);
  if (!init || init->initiate_tag == 0 || init->inbound_streams == 0 || init->outbound_streams == 0) return;
  InitChunk ack;
  ack.initiate_tag = local_tag_;
  ack.a_rwnd = config_.receive_window;
  ack.outbound_streams = kStreams;
  ack.inbound_streams = kStreams;
  ack.initial_tsn = local_initial_tsn_;
  std::vector<Bytes> unrecognized;
  // Budget in bytes for echoing parameters the peer sent and we do not know, with 8 added for each
  // one. With three of 150 bytes, two use 316, and the third needs 158 where 84 are left, so the
  // list stops there.
  std::size_t room = 400;
  for (Bytes& u : init->unrecognized) {
    if (u.size() + 8 > room) break;
    room -= u.size() + 8;
    unrecognized.push_back(std::move(u));
  }
  PacketBuilder p(CommonHeader{config_.local_port, config_.remote_port, init->initiate_tag});
  p.add_chunk(chunk_type::InitAck, 0, encode_init(ack, make_cookie(*init, last_now_), unrecognized));
  // Put straight into the outgoing packets and not into control_: flush sends nothing while Idle,
  // and it would write peer_tag_, which is not set yet, into the header.
  out_packets_.push_back(std::move(p).finish());
  // An INIT came: the server no longer needs to send its own.
  server_init_.reset();
}

// Loads everything learned from the peer's INIT or INIT-ACK. It overwrites the receive position,
// so it must run before any DATA is accepted.
void Association::apply_peer(std::uint32_t peer_tag, std::uint32_t peer_tsn, std::uint32_t peer_rwnd,
                             std::uint16_t peer_mis, bool reconfig) {
  peer_tag_ = peer_tag;
  have_peer_tsn_ = true;
  cum_tsn_ = peer_tsn - 1;
  // Extended TSNs start in the second 2^32 range, so that a TSN slightly behind the start still
  // unwraps to a positive number. With a peer TSN of 0, cum_tsn_ is 0xFFFFFFFF and cum_ext_ is
  // 0x1FFFFFFFF; the first chunk then becomes 0x200000000.
  cum_ext_ = (std::uint64_t(1) << 32) | cum_tsn_;
  highest_ext_ = cum_ext_;
  above_cum_.clear();
  peer_rwnd_ = peer_rwnd;
  outbound_streams_ = std::min<std::uint16_t>(kStreams, peer_mis);
  peer_reconfig_ = reconfig;
  // Re-configuration requests are numbered from the sender's initial TSN, just as
  // next_request_seq_ starts on our side.
  peer_request_seq_ = peer_tsn;
  // Starting at the peer's whole window lets slow start run until a loss sets a lower threshold.
  ssthresh_ = peer_rwnd;
}

// Accepted in CookieWait only, so a repeated INIT-ACK cannot reset the peer values once the cookie
// has been echoed.
void Association::on_init_ack(const RawChunk& c, TimePoint now) {
  if (state_ != State::CookieWait) return;
  auto init = decode_init(c);
  if (!init || init->initiate_tag == 0 || !init->cookie || init->inbound_streams == 0) return;
  apply_peer(init->initiate_tag, init->initial_tsn, init->a_rwnd, init->inbound_streams, init->reconfig);
  // Kept because T1 may have to send the same cookie again; enter_established drops it.
  cookie_echo_.assign(init->cookie->begin(), init->cookie->end());
  state_ = State::CookieEchoed;
  control_.push_back(make_chunk(chunk_type::CookieEcho, 0, cookie_echo_));
  // The COOKIE-ECHO starts with a fresh timeout and retry count, whatever the INIT used up.
  t1_rto_ms_ = rto_.rto_ms();
  init_retries_ = 0;
  t1_ = now + rto();
}

// Creates the association from the values inside the cookie. handle_packet goes on with the next
// chunk after this, so DATA bundled behind the COOKIE-ECHO already finds the Established state.
void Association::on_cookie_echo(const RawChunk& c, TimePoint now) {
  auto cookie = open_cookie(c.value, now);
  if (!cookie) return;  // tampered, stale or not ours
  if (state_ == State::Closed) return;
  if (data_state(state_) || state_ == State::ShutdownAckSent) {
    // A repeated COOKIE-ECHO of this association: its COOKIE-ACK was lost.
    if (cookie->peer_tag == peer_tag_) control_.push_back(make_chunk(chunk_type::CookieAck, 0, {}));
    return;
  }
  apply_peer(cookie->peer_tag, cookie->peer_tsn, cookie->peer_rwnd, cookie->peer_mis, cookie->reconfig);
  control_.push_back(make_chunk(chunk_type::CookieAck, 0, {}));
  enter_established(now);
}

// In other states this is a repeat, or both sides opened at once and the peer's cookie already
// finished the set-up; a second Established event must not follow.
void Association::on_cookie_ack(TimePoint now) {
  if (state_ == State::CookieEchoed) enter_established(now);
}

void Association::enter_established(TimePoint /*now*/) {
  state_ = State::Established;
  // Both set-up timers must stop here, or a later expiry would count as a failed set-up attempt or
  // wake the caller for nothing.
  t1_.reset();
  server_init_.reset();
  cookie_echo_.clear();
  events_.push_back(event::Established{});
  LOG_DEBUG(kLog, "SCTP association established (flag {})", unsigned(config_.congestion.flag));
}

// ---- packets in -------------------------------------------------------------

void Association::handle_packet(ByteView packet, TimePoint now) {
  // Remembered for code that is reached without a time of its own: the cookie made in on_init and
  // the stream reset started by too_large.
  last_now_ = now;
  if (state_ == State::Closed) return;
  auto parsed = parse_packet(packet);
  if (!parsed || parsed->chunks.empty()) return;
  const CommonHeader& h = parsed->header;
  // Ports are compared from the receiver's side: the packet's destination must be our port and its
  // source the peer's.
  if (h.destination_port != config_.local_port || h.source_port != config_.remote_port) return;
  const RawChunk& first = parsed->chunks.front();
  if (first.type == chunk_type::Init) {
    // An INIT travels alone, with tag 0.
    if (h.verification_tag != 0 || parsed->chunks.size() != 1) return;
    on_init(first, 0);
    flush(now);
    return;
  }
  // With the T bit set, the sender had no association and reflected the tag we send with, so the
  // packet must carry peer_tag_ instead of local_tag_. The bit means this only for these two chunk
  // types.
  bool t_bit = (first.type == chunk_type::Abort || first.type == chunk_type::ShutdownComplete) && (first.flags & 1);
  if (t_bit) {
    if (peer_tag_ == 0 || h.verification_tag != peer_tag_) return;
  } else if (h.verification_tag != local_tag_) {
    return;
  }

  bool got_data = false;
  bool gap_or_dup = false;
  // Read before the chunks are handled: a packet that fills the last gap leaves none behind, yet
  // the sender should hear of the repair at once.
  bool had_gaps = !above_cum_.empty();
  for (const RawChunk& c : parsed->chunks) {
    // A chunk may close the association, and the rest of its packet must then be ignored.
    if (state_ == State::Closed) break;
    switch (c.type) {
      case chunk_type::Data:
        if (auto d = decode_data(c)) {
          got_data = true;
          on_data(*d, now, gap_or_dup);
        }
        break;
      case chunk_type::Init:
        return;  // never bundled
      case chunk_type::InitAck:
        on_init_ack(c, now);
        break;
      case chunk_type::Sack:
        if (auto s = decode_sack(c)) process_sack(*s, now);
        break;
      case chunk_type::Heartbeat:
        // Answered, never sent: ICE consent watches the path.
        if (state_ != State::Idle && peer_tag_ != 0)
          control_.push_back(make_chunk(chunk_type::HeartbeatAck, 0, c.value));
        break;
      case chunk_type::HeartbeatAck:
        break;
      case chunk_type::Abort:
        close(true, "SCTP association aborted by the peer");
        return;
      case chunk_type::Shutdown:
        on_shutdown(c, now);
        break;
      case chunk_type::ShutdownAck:
        on_shutdown_ack(now);
        break;
      case chunk_type::Error:
        LOG_DEBUG(kLog, "SCTP ERROR chunk of {} bytes from the peer", c.value.size());
        break;
      case chunk_type::CookieEcho:
        on_cookie_echo(c, now);
        break;
      case chunk_type::CookieAck:
        on_cookie_ack(now);
        break;
      case chunk_type::ShutdownComplete:
        if (state_ == State::ShutdownAckSent) close(false, "SCTP association shut down");
        return;
      case chunk_type::ReConfig:
        on_reconfig(c, now);
        break;
      case chunk_type::ForwardTsn:
        on_forward_tsn(c, now);
        break;
      default: {
        // The top two bits of an unknown type tell the receiver what to do: the lower asks for an
        // ERROR report, the higher allows the rest of the packet to be read. Type 0x84 gives 2 and
        // is skipped silently; type 0x41 gives 1, so it is reported and processing stops.
        std::uint8_t action = c.type >> 6;
        if (action & 1) {
          Bytes whole;
          whole.push_back(c.type);
          whole.push_back(c.flags);
          put_u16(whole, std::uint16_t(kChunkHeaderSize + c.value.size()));
          whole.insert(whole.end(), c.value.begin(), c.value.end());
          if (whole.size() + 16 < config_.max_packet && peer_tag_ != 0)
            control_.push_back(make_chunk(chunk_type::Error, 0, encode_cause(kCauseUnrecognizedChunk, whole)));
        }
        if (!(action & 2)) goto done;  // stop processing this packet
        break;
      }
    }
  }
done:
  if (state_ == State::Closed) return;
  if (got_data) {
    // Counts packets with data, not chunks. An in-order packet may wait for sack_delay, but the
    // second one, a gap, a duplicate or a shutdown in progress asks for a SACK in this very flush.
    ++data_packets_unacked_;
    if (gap_or_dup || had_gaps || !above_cum_.empty() || data_packets_unacked_ >= 2 || state_ != State::Established) {
      sack_needed_ = true;
    } else if (!sack_timer_) {
      sack_timer_ = now + config_.sack_delay;
    }
    // While our SHUTDOWN is out, the peer may still be sending. Repeating it with the new
    // cumulative TSN tells the peer how far its data has arrived.
    if (state_ == State::ShutdownSent) {
      Bytes v;
      put_u32(v, cum_tsn_);
      control_.push_back(make_chunk(chunk_type::Shutdown, 0, v));
    }
  }
  // Checked after all chunks, since any of them may have moved cum_tsn_ up to the point the peer's
  // reset waits for. The peer was told InProgress before and now gets the final answer.
  if (deferred_reset_ && tsn_le(deferred_reset_->last_tsn, cum_tsn_)) {
    OutgoingResetRequest r = *deferred_reset_;
    deferred_reset_.reset();
    perform_incoming_reset(r);
    // The request is finished only now, so only now does the next sequence number become the
    // expected one. The stored result answers a repeat of this request.
    ++peer_request_seq_;
    last_response_result_ = reconfig_result::SuccessPerformed;
    control_.push_back(make_chunk(chunk_type::ReConfig, 0,
                                  encode_reconfig_response({r.request_seq, reconfig_result::SuccessPerformed})));
  }
  flush(now);
}

// ---- receiving data ---------------------------------------------------------

std::uint64_t Association::unwrap(std::uint32_t tsn) const {
  // The 32-bit difference, read as signed, gives the distance from the cumulative point in either
  // direction. With cum_tsn_ at 0xFFFFFFFE, TSN 5 is 7 ahead and TSN 0xFFFFFFFD is 1 behind. This
  // holds for distances below 2^31.
  return cum_ext_ + static_cast<std::int64_t>(static_cast<std::int32_t>(tsn - cum_tsn_));
}

// A byte is counted in one place at a time: in an incomplete message, in a complete one waiting
// for its turn, in a queued event, or with the application. Code that moves data between these
// must move its bytes too, or the advertised window drifts.
std::size_t Association::receive_buffered() const {
  return fragment_bytes_ + pending_bytes_ + ready_bytes_ + held_bytes_;
}

std::uint32_t Association::local_rwnd() const {
  std::size_t used = receive_buffered();
  // on_data accepts up to twice the window, so the amount used can exceed it; the result stops at
  // 0 and does not wrap.
  return used >= config_.receive_window ? 0 : std::uint32_t(config_.receive_window - used);
}

void Association::advance_cumulative() {
  // Moves the cumulative point over every chunk that now follows without a hole. From 10 with 11,
  // 12 and 14 held, it goes to 12 and leaves 14 in the set.
  while (!above_cum_.empty() && *above_cum_.begin() == cum_ext_ + 1) {
    above_cum_.erase(above_cum_.begin());
    ++cum_ext_;
  }
  // Cutting off the upper half gives back the TSN as it appears on the wire.
  cum_tsn_ = std::uint32_t(cum_ext_);
}

// Each chunk passes three steps: repeats are noted and dropped, the room is checked, and then the
// TSN is recorded before the payload is stored. Recording it is a promise to the peer, since the
// next SACK covers it, so nothing after that point may refuse the chunk for lack of room.
void Association::on_data(const DataChunk& d, TimePoint /*now*/, bool& gap_or_dup) {
  if (!data_state(state_) || !have_peer_tsn_ || d.user_data.empty()) return;
  std::uint64_t ext = unwrap(d.tsn);
  if (ext <= cum_ext_ || above_cum_.count(ext)) {
    // Past the reporting limit the TSN is not listed, but the duplicate still triggers a prompt
    // SACK.
    if (duplicates_.size() < kMaxDuplicatesReported) duplicates_.push_back(d.tsn);
    gap_or_dup = true;
    return;
  }
  // The sender keeps within the window we advertise, but SACKs overtake each
  // other on the way, so it may act on an older, larger one: hold up to
  // twice the window before dropping, since a dropped chunk costs the sender
  // an RTO.
  if (ext > highest_ext_ && (receive_buffered() + d.user_data.size() > 2 * std::size_t(config_.receive_window) ||
                             fragments_.size() + ordered_parts_ >= kMaxHeldChunks)) {
    // Only chunks beyond the highest TSN seen can end up here. One that fills a hole is taken even
    // when the buffer is full, because it may be what completes held messages and frees their
    // room.
    ++counters_.window_drops;
    sack_needed_ = true;  // no room: dropped, the peer sends it again
    return;
  }
  if (ext > cum_ext_ + 1) gap_or_dup = true;
  // A chunk in order takes the same way: it enters the set and advance_cumulative removes it again
  // at once.
  above_cum_.insert(ext);
  highest_ext_ = std::max(highest_ext_, ext);
  advance_cumulative();
  // New data: a window update has done its work.
  window_repeat_.reset();
  // Ordered chunks are grouped by stream and SSN. Unordered ones cannot be told apart by SSN, so
  // they are kept by TSN and joined with their direct neighbours.
  if (!(d.flags & data_flag::Unordered)) {
    add_ordered(d, ext);
    return;
  }
  fragments_.emplace(ext, InChunk{d.stream, d.ssn, d.ppid, d.flags, Bytes(d.user_data.begin(), d.user_data.end())});
  fragment_bytes_ += d.user_data.size();
  try_assemble(ext);
}

void Association::too_large(std::uint16_t stream, std::optional<std::uint16_t> ssn) {
  LOG_WARN(kLog, "incoming message on stream {} is over the {}-byte limit; resetting the stream", stream,
           config_.max_message_size);
  // An ordered message holds a place in its stream. Marking its SSN as skipped lets the messages
  // behind it be delivered; an unordered one blocks nothing.
  if (ssn) {
    in_streams_[stream].skipped.insert(*ssn);
    deliver_in_order(stream);
  }
  reset_streams({stream}, last_now_);
}

// Collects the chunks of one ordered message in any order of arrival. on_data has already removed
// repeats, so count is the number of different chunks seen.
void Association::add_ordered(const DataChunk& d, std::uint64_t ext) {
  if (ssn_lt(d.ssn, in_streams_[d.stream].next_ssn)) return;  // a message already delivered or skipped
  auto key = std::make_pair(d.stream, d.ssn);
  Assembly& a = assemblies_[key];
  ++a.count;
  // The extended TSN of the first and last chunk show how many chunks the message has.
  if (d.flags & data_flag::Begin) a.begin = ext;
  if (d.flags & data_flag::End) {
    a.end = ext;
    a.ppid = d.ppid;
  }
  if (!a.discarded) {
    a.bytes += d.user_data.size();
    if (a.bytes > config_.max_message_size || a.count >= kMaxRunChunks) {
      // a.bytes already includes the chunk at hand, but fragment_bytes_ does not. If three chunks
      // of 1000 are held and a fourth breaks the limit, a.bytes is 4000 and 3000 must be taken
      // off.
      fragment_bytes_ -= a.bytes - d.user_data.size();
      ordered_parts_ -= a.parts.size();
      a.parts.clear();
      a.parts.shrink_to_fit();
      a.discarded = true;
      // The reference a is used again below, so nothing reached from too_large may erase from
      // assemblies_.
      too_large(d.stream, d.ssn);
    } else {
      a.parts.emplace_back(ext, Bytes(d.user_data.begin(), d.user_data.end()));
      fragment_bytes_ += d.user_data.size();
      ++ordered_parts_;
    }
  }
  // TSNs of one message are consecutive, so it is whole when the count fills the range: with begin
  // 100 and end 103, four chunks are needed.
  if (!a.begin || !a.end || *a.end < *a.begin || a.count != *a.end - *a.begin + 1) return;
  if (a.discarded) {
    assemblies_.erase(key);
    return;
  }
  // Parts lie in order of arrival. Extended TSNs compare correctly even when the 32-bit TSN
  // wrapped in the middle of the message.
  std::sort(a.parts.begin(), a.parts.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  event::Message m;
  m.stream = d.stream;
  m.ppid = a.ppid;
  m.data.reserve(a.bytes);
  for (auto& [e, bytes] : a.parts) m.data.insert(m.data.end(), bytes.begin(), bytes.end());
  fragment_bytes_ -= a.bytes;
  ordered_parts_ -= a.parts.size();
  // The entry is erased before delivery and a dangles from here on, so all counters that read it
  // are settled above.
  assemblies_.erase(key);
  deliver_complete(std::move(m), d.ssn);
}

// Looks for a whole message around the chunk just stored, by walking back to a Begin flag and
// forward to an End flag over consecutive TSNs. If a piece is missing it leaves everything in
// place, and the arrival of that piece runs the search again.
void Association::try_assemble(std::uint64_t ext) {
  auto it = fragments_.find(ext);
  if (it == fragments_.end()) return;
  const InChunk& me = it->second;
  bool unordered = me.flags & data_flag::Unordered;
  auto same_message = [&](const InChunk& o) {
    return o.stream == me.stream && bool(o.flags & data_flag::Unordered) == unordered && (unordered || o.ssn == me.ssn);
  };
  auto start = it;
  std::size_t count = 1;
  while (!(start->second.flags & data_flag::Begin) && start != fragments_.begin() && count < kMaxRunChunks) {
    auto prev = std::prev(start);
    // A predecessor with the End flag closes another message, so the walk must not cross it; the
    // forward walk stops at a Begin flag for the same reason.
    if (prev->first + 1 != start->first || !same_message(prev->second) || (prev->second.flags & data_flag::End)) break;
    start = prev;
    ++count;
  }
  auto end = it;
  // The count carries on from the first walk, so both together visit at most kMaxRunChunks chunks.
  while (!(end->second.flags & data_flag::End) && count < kMaxRunChunks) {
    auto next = std::next(end);
    if (next == fragments_.end() || next->first != end->first + 1 || !same_message(next->second) ||
        (next->second.flags & data_flag::Begin))
      break;
    end = next;
    ++count;
  }
  bool has_b = start->second.flags & data_flag::Begin;
  bool has_e = end->second.flags & data_flag::End;
  auto stop = std::next(end);
  std::size_t bytes = 0;
  bool discarded = false;
  for (auto i = start; i != stop; ++i) {
    bytes += i->second.data.size();
    discarded = discarded || i->second.discarded;
  }
  bool too_large = !discarded && (bytes > config_.max_message_size || count >= kMaxRunChunks);
  if (discarded || too_large) {
    for (auto i = start; i != stop; ++i) {
      fragment_bytes_ -= i->second.data.size();
      // The payload is freed, but the emptied entries stay as markers: a later chunk that joins
      // this run finds them and is discarded as well. They go once both ends of the message are
      // present. Swapping with an empty vector releases the memory, which clear would keep.
      Bytes().swap(i->second.data);
      i->second.discarded = true;
    }
    std::uint16_t stream = me.stream;
    std::uint16_t ssn = me.ssn;
    // The local variable hides the method of the same name, hence the explicit this.
    if (too_large) this->too_large(stream, unordered ? std::nullopt : std::optional<std::uint16_t>(ssn));
    if (has_b && has_e) fragments_.erase(start, stop);
    return;
  }
  if (!has_b || !has_e) return;
  event::Message m;
  m.stream = me.stream;
  m.ppid = end->second.ppid;
  m.unordered = unordered;
  // Copied now, because me refers to an entry that the erase below destroys.
  std::uint16_t ssn = me.ssn;
  m.data.reserve(bytes);
  for (auto i = start; i != stop; ++i) m.data.insert(m.data.end(), i->second.data.begin(), i->second.data.end());
  fragment_bytes_ -= bytes;
  fragments_.erase(start, stop);
  deliver_complete(std::move(m), ssn);
}

// Takes a complete message whose bytes have already left fragment_bytes_. An unordered one becomes
// an event at once; an ordered one waits in its stream until every SSN before it was delivered or
// skipped.
void Association::deliver_complete(event::Message m, std::uint16_t ssn) {
  if (m.unordered) {
    ready_bytes_ += m.data.size();
    events_.push_back(std::move(m));
    return;
  }
  InStream& s = in_streams_[m.stream];
  if (ssn_lt(ssn, s.next_ssn)) return;  // stale
  pending_bytes_ += m.data.size();
  // Read before the move, after which m should no longer be relied on.
  std::uint16_t stream = m.stream;
  s.pending.insert_or_assign(ssn, std::move(m));
  deliver_in_order(stream);
}

void Association::deliver_in_order(std::uint16_t stream) {
  InStream& s = in_streams_[stream];
  // Continues for as long as the next SSN is either ready or skipped. With next 5, messages 5 and
  // 7 pending and 6 skipped, it delivers 5, passes 6, delivers 7 and stops at 8.
  for (;;) {
    if (auto it = s.pending.find(s.next_ssn); it != s.pending.end()) {
      pending_bytes_ -= it->second.data.size();
      ready_bytes_ += it->second.data.size();
      events_.push_back(std::move(it->second));
      s.pending.erase(it);
      ++s.next_ssn;
    } else if (s.skipped.erase(s.next_ssn)) {
      ++s.next_ssn;
    } else {
      break;
    }
  }
}

void Association::on_forward_tsn(const RawChunk& c, TimePoint /*now*/) {
  if (!data_state(state_) || !have_peer_tsn_) return;
  auto f = decode_forward_tsn(c);
  if (!f) return;
  // Requested even when the new point is old news, since that means the peer may have missed our
  // last SACK.
  sack_needed_ = true;
  std::uint64_t new_ext = unwrap(f->new_cumulative_tsn);
  if (new_ext <= cum_ext_) return;
  // The peer gave up on everything up to new_ext: drop what we hold of it.
  for (auto it = fragments_.begin(); it != fragments_.end() && it->first <= new_ext;) {
    fragment_bytes_ -= it->second.data.size();
    it = fragments_.erase(it);
  }
  // An ordered message with any piece at or below the new point can never be completed, even if
  // other pieces lie above it. A discarded entry has no parts left, so its begin and end are
  // checked separately.
  for (auto it = assemblies_.begin(); it != assemblies_.end();) {
    bool abandoned = (it->second.begin && *it->second.begin <= new_ext) || (it->second.end && *it->second.end <= new_ext) ||
                     std::any_of(it->second.parts.begin(), it->second.parts.end(),
                                 [&](const auto& p) { return p.first <= new_ext; });
    if (abandoned) {
      // A discarded message already gave its bytes back in add_ordered; subtracting them again
      // would make the unsigned counter wrap.
      if (!it->second.discarded) fragment_bytes_ -= it->second.bytes;
      ordered_parts_ -= it->second.parts.size();
      it = assemblies_.erase(it);
    } else {
      ++it;
    }
  }
  above_cum_.erase(above_cum_.begin(), above_cum_.upper_bound(new_ext));
  cum_ext_ = new_ext;
  highest_ext_ = std::max(highest_ext_, new_ext);
  // Chunks held directly behind the new point now count as well: with 18, 21 and 22 held and a new
  // point of 20, 18 is dropped and the cumulative point ends at 22.
  advance_cumulative();
  for (auto [stream, ssn] : f->streams) {
    InStream& s = in_streams_[stream];
    // Reads "next_ssn is not past the skipped SSN"; otherwise the stream has already moved beyond
    // it.
    if (!ssn_le(s.next_ssn, ssn)) continue;
    // Deliver what was complete up to the skipped SSN, in order, then move past it.
    std::vector<std::uint16_t> due;
    for (auto& [k, m] : s.pending)
      if (ssn_le(k, ssn)) due.push_back(k);
    std::uint16_t from = s.next_ssn;
    // Sorted by distance from next_ssn, so the order survives the wrap of the 16-bit SSN. From
    // 65534, SSN 65535 is at distance 1 and SSN 0 at distance 2.
    std::sort(due.begin(), due.end(),
              [from](std::uint16_t x, std::uint16_t y) { return std::uint16_t(x - from) < std::uint16_t(y - from); });
    for (std::uint16_t k : due) {
      auto it = s.pending.find(k);
      pending_bytes_ -= it->second.data.size();
      ready_bytes_ += it->second.data.size();
      events_.push_back(std::move(it->second));
      s.pending.erase(it);
    }
    for (auto it = s.skipped.begin(); it != s.skipped.end();) it = ssn_le(*it, ssn) ? s.skipped.erase(it) : std::next(it);
    // Assemblies are ordered by stream, then by SSN, so this starts at the stream's first entry
    // and ends with the stream.
    for (auto it = assemblies_.lower_bound({stream, 0}); it != assemblies_.end() && it->first.first == stream;) {
      if (ssn_le(it->first.second, ssn)) {
        if (!it->second.discarded) fragment_bytes_ -= it->second.bytes;
        ordered_parts_ -= it->second.parts.size();
        it = assemblies_.erase(it);
      } else {
        ++it;
      }
    }
    // Set before the last delivery run, which can then hand out messages that waited only for the
    // skipped ones.
    s.next_ssn = std::uint16_t(ssn + 1);
    deliver_in_order(stream);
  }
}

// Builds the SACK from the current receive state and clears every reason for sending one: the
// packet count, the delay timer and the flag. It must therefore only be called when the chunk is
// really going out.
Bytes Association::build_sack() {
  SackChunk s;
  s.cumulative_tsn = cum_tsn_;
  s.a_rwnd = local_rwnd();
  // Entries of 4 bytes that fit behind the headers and the 12 fixed bytes of a SACK. With a
  // max_packet of 1200 that is (1200 - 12 - 4 - 12) / 4 = 293, shared by duplicates and gap
  // blocks.
  std::size_t room = (config_.max_packet - kCommonHeaderSize - kChunkHeaderSize - 12) / 4;
  s.duplicates = std::move(duplicates_);
  duplicates_.clear();
  room -= std::min(room, s.duplicates.size());
  std::optional<GapBlock> cur;
  for (std::uint64_t ext : above_cum_) {
    // Gap blocks are offsets from the cumulative TSN. Chunks held at offsets 2, 3 and 5 become the
    // blocks 2-3 and 5-5.
    std::uint64_t off = ext - cum_ext_;
    // Offsets are 16 bits on the wire. What lies further out is left out now and reported once the
    // cumulative point has moved closer.
    if (off > 0xFFFF) break;
    if (cur && std::uint64_t(cur->end) + 1 == off) {
      cur->end = std::uint16_t(off);
    } else {
      if (cur) {
        if (s.gaps.size() >= room) break;
        s.gaps.push_back(*cur);
      }
      cur = GapBlock{std::uint16_t(off), std::uint16_t(off)};
    }
  }
  if (cur && s.gaps.size() < room) s.gaps.push_back(*cur);
  // consume compares against this value to decide whether the window has grown enough to tell the
  // peer.
  last_advertised_rwnd_ = s.a_rwnd;
  data_packets_unacked_ = 0;
  sack_timer_.reset();
  sack_needed_ = false;
  return make_chunk(chunk_type::Sack, 0, encode_sack(s));
}

// The application calls this when it is done with bytes it got through poll_event. Until then they
// count as buffered, so an application that never calls it closes the window for good.
void Association::consume(std::size_t bytes, TimePoint now) {
  last_now_ = now;
  held_bytes_ -= std::min(held_bytes_, bytes);
  if (!data_state(state_)) return;
  std::uint32_t rwnd = local_rwnd();
  std::uint32_t mtu = std::uint32_t(config_.max_packet);
  // A window that grows back past one MTU is told at once, and the telling
  // repeated every RTO until new DATA comes: the peer may not send a chunk
  // larger than the window it knows, and keeps no probe of its own.
  if (last_advertised_rwnd_ < mtu && rwnd >= mtu) {
    sack_needed_ = true;
    // The repeat interval starts at one RTO; handle_timeout doubles it on each repeat, and on_data
    // ends it when a new chunk is accepted.
    window_repeat_ms_ = rto_.rto_ms();
    window_repeat_ = now + rto();
    flush(now);
  } else if (rwnd >= last_advertised_rwnd_ + config_.receive_window / 4) {
    // Smaller gains are not worth a packet of their own. With a window of 1000000 and 400000 last
    // advertised, the update goes out once 650000 are free.
    sack_needed_ = true;
    flush(now);
  }
}

// ---- sending data -----------------------------------------------------------

IoResult<void> Association::send(std::uint16_t stream, std::uint32_t ppid, ByteView data, bool unordered,
                                 TimePoint now) {
  // Accepts the whole message into the queue and sends what the limits allow right away. Success
  // means queued, not delivered.
  last_now_ = now;
  if (state_ != State::Established)
    return io_fail(IoKind::NotConnected, "SCTP association is not established");
  if (stream >= outbound_streams_) return io_fail(IoKind::InvalidInput, fmt::format("stream {} is out of range", stream));
  if (data.empty()) return io_fail(IoKind::InvalidInput, "empty SCTP message");
  // A limit of 0 means that no limit applies.
  if (config_.remote_max_message_size != 0 && data.size() > config_.remote_max_message_size)
    return io_fail(IoKind::InvalidInput, fmt::format("message of {} bytes is over the peer's limit of {} bytes",
                                                     data.size(), config_.remote_max_message_size));
  OutStream& s = out_streams_[stream];
  // A finished reset starts the SSNs again at 0, so a message numbered now would end up on the
  // wrong side of it.
  if (s.resetting) return io_fail(IoKind::BrokenPipe, fmt::format("stream {} is being reset", stream));
  // The SSN is taken after all checks, since a refused message must not leave a hole the receiver
  // would wait for. Unordered messages use none.
  std::uint16_t ssn = unordered ? 0 : s.next_ssn++;
  send_queue_.push_back(OutMessage{stream, ssn, ppid, unordered, Bytes(data.begin(), data.end())});
  queued_bytes_ += data.size();
  flush(now);
  return {};
}

// Sent and not yet acknowledged, whether in flight or waiting to be sent
// again: a chunk marked for retransmission still holds its room at the peer.
std::size_t Association::peer_window_room() const {
  // The peer's window is stored as it was reported, and what is still unacknowledged is taken off
  // here. The comparison keeps the unsigned result from wrapping when the peer shrinks its window.
  return peer_rwnd_ > unacked_bytes_ ? peer_rwnd_ - unacked_bytes_ : 0;
}

bool Association::may_send_new(std::size_t len) const {
  if (len > peer_window_room()) return false;
  const CongestionSettings& c = config_.congestion;
  // A non-zero flag replaces the congestion window by fixed limits for new chunks. The peer's
  // window above applies in both modes.
  if (c.flag != 0) {
    if (unacked_chunks_ > c.max_chunks_in_flight) return false;
    return unacked_bytes_ + len <= c.max_bytes_in_flight;
  }
  return bytes_in_flight_ + len <= cwnd_;
}

void Association::take_rtt_sample(std::uint32_t /*tsn*/, TimePoint now) {
  // Only one chunk is timed at a time, and rtt_sent_ is when it went out. Negative differences are
  // raised to 0 before the cast to unsigned.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - rtt_sent_).count();
  rto_.on_sample(static_cast<std::uint32_t>(std::max<std::int64_t>(0, ms)));
}

// Works in a fixed order: chunks below the cumulative point are removed, gap reports applied,
// losses detected, the window adjusted, then T3 and shutdown are looked at. Each step reads
// counters that the one before has settled.
void Association::process_sack(const SackChunk& s, TimePoint now) {
  if (!data_state(state_)) return;
  std::uint32_t cum = s.cumulative_tsn;
  if (tsn_lt(cum, cum_acked_)) return;           // older than what we know
  if (!tsn_lt(cum, next_tsn_)) return;           // acknowledges what we never sent
  // Window growth asks whether the window was in full use before this SACK freed part of it.
  std::size_t flight_before = bytes_in_flight_;
  bool cum_advanced = tsn_lt(cum_acked_, cum);
  std::size_t newly_acked = 0;
  std::uint64_t highest_acked_seq = 0;  // latest transmission among what this SACK newly covers
  while (!outstanding_.empty() && tsn_le(outstanding_.front().tsn, cum)) {
    OutChunk& ch = outstanding_.front();
    if (!ch.acked) highest_acked_seq = std::max(highest_acked_seq, ch.sent_seq);
    // in_flight and acked are tracked apart: a chunk marked for retransmission has left
    // bytes_in_flight_ but still counts in unacked_bytes_, and a gap report settles both early.
    if (ch.in_flight) {
      bytes_in_flight_ -= ch.data.size();
      --chunks_in_flight_;
    }
    if (!ch.acked) {
      newly_acked += ch.data.size();
      unacked_bytes_ -= ch.data.size();
      --unacked_chunks_;
    }
    if (rtt_tsn_ && *rtt_tsn_ == ch.tsn) {
      // Once a chunk has been sent twice, its acknowledgement could belong to either transmission,
      // so it gives no sample.
      if (ch.transmissions == 1) take_rtt_sample(ch.tsn, now);
      rtt_tsn_.reset();
    }
    outstanding_.pop_front();
  }
  cum_acked_ = cum;
  if (rtt_tsn_ && tsn_le(*rtt_tsn_, cum)) rtt_tsn_.reset();

  // Gap blocks: what the peer holds past the cumulative point.
  if (!outstanding_.empty()) {
    // One entry for each outstanding chunk. Indexing by TSN difference works because flush assigns
    // consecutive TSNs and chunks leave the queue only at the front.
    std::vector<char> in_gap(outstanding_.size(), 0);
    std::uint32_t base = outstanding_.front().tsn;
    // Offsets are from cum; index 0 of in_gap is base. Only the part of a
    // block that covers what we have outstanding is walked.
    const std::uint32_t first = base - cum;
    // With cum 100 and chunks 101 to 105 outstanding, first is 1 and last is 5. A gap block 2-3
    // then sets the entries 1 and 2, which are TSNs 102 and 103.
    const std::uint32_t last = first + std::uint32_t(in_gap.size()) - 1;
    for (const GapBlock& g : s.gaps) {
      if (g.start == 0 || g.start > g.end) continue;
      std::uint32_t lo = std::max<std::uint32_t>(g.start, first), hi = std::min<std::uint32_t>(g.end, last);
      for (std::uint32_t off = lo; off <= hi && hi >= lo; ++off) in_gap[off - first] = 1;
    }
    // Gap reports are kept once seen: SACKs arrive out of order, and an older
    // one must not undo a newer one. A peer that drops what it reported is
    // caught by T3.
    for (std::size_t i = 0; i < outstanding_.size(); ++i) {
      OutChunk& ch = outstanding_[i];
      if (in_gap[i] && !ch.acked) {
        ch.acked = true;
        if (ch.in_flight) {
          ch.in_flight = false;
          bytes_in_flight_ -= ch.data.size();
          --chunks_in_flight_;
        }
        // It may have been waiting to be sent again; the report makes that needless.
        ch.marked = false;
        newly_acked += ch.data.size();
        unacked_bytes_ -= ch.data.size();
        --unacked_chunks_;
        highest_acked_seq = std::max(highest_acked_seq, ch.sent_seq);
        // A first report in a gap block times the chunk as well as a
        // cumulative one would, and is not held up by a loss before it.
        if (rtt_tsn_ && *rtt_tsn_ == ch.tsn) {
          if (ch.transmissions == 1) take_rtt_sample(ch.tsn, now);
          rtt_tsn_.reset();
        }
      }
    }
  }
  // Fast retransmit at the third report of a chunk missing while chunks sent
  // after it arrived. Judged by the order of transmissions rather than by
  // TSN, the same rule catches a lost retransmission too, which would else
  // wait for T3.
  if (highest_acked_seq != 0) {
    bool entered = false;
    for (OutChunk& ch : outstanding_) {
      // Only a chunk sent before the newest acknowledged transmission can count as overtaken.
      if (ch.acked || !ch.in_flight || ch.sent_seq >= highest_acked_seq) continue;
      // With transmissions 1 to 5 and the second one lost, SACKs newly covering 3, 4 and 5 raise
      // its count to 1, 2 and 3, and the last one marks it. flush clears the count when it sends
      // the chunk again.
      if (++ch.misses >= 3) {
        ch.misses = 0;
        ch.fast = true;
        ch.marked = true;
        ch.in_flight = false;
        bytes_in_flight_ -= ch.data.size();
        --chunks_in_flight_;
        entered = true;
        if (rtt_tsn_ && *rtt_tsn_ == ch.tsn) rtt_tsn_.reset();
      }
    }
    if (entered && !fast_recovery_) {
      std::uint32_t mtu = std::uint32_t(config_.max_packet);
      // The window is cut once for each recovery, however many chunks were lost. With an MTU of
      // 1200, a window of 40000 falls to 20000, and one of 6000 to the floor of 4800.
      ssthresh_ = std::max(cwnd_ / 2, 4 * mtu);
      cwnd_ = ssthresh_;
      partial_bytes_acked_ = 0;
      fast_recovery_ = true;
      // Recovery lasts until the highest TSN sent so far is acknowledged cumulatively; further
      // losses among those chunks belong to the same event.
      fast_recovery_exit_ = next_tsn_ - 1;
    }
  }

  // Window growth (read only when the congestion window rules).
  if (cum_advanced && !fast_recovery_) {
    std::uint32_t mtu = std::uint32_t(config_.max_packet);
    // True if another full-sized chunk would not have fitted. A window the sender did not fill has
    // not been tested by the path and must not grow.
    bool full = flight_before + (config_.max_packet - kCommonHeaderSize - kDataHeaderSize) > cwnd_;
    if (cwnd_ <= ssthresh_) {
      // Slow start: grows by what was acknowledged, but at most one MTU for each SACK.
      if (full) cwnd_ += std::uint32_t(std::min<std::size_t>(newly_acked, mtu));
    } else {
      // Past the threshold the window grows by one MTU for each full window of acknowledged bytes.
      partial_bytes_acked_ += std::uint32_t(newly_acked);
      if (partial_bytes_acked_ >= cwnd_ && full) {
        partial_bytes_acked_ -= cwnd_;
        cwnd_ += mtu;
      }
    }
  }
  // Checked after the growth step, so the SACK that ends recovery does not enlarge the window as
  // well.
  if (fast_recovery_ && tsn_le(fast_recovery_exit_, cum)) fast_recovery_ = false;

  peer_rwnd_ = s.a_rwnd;
  if (outstanding_.empty()) {
    t3_.reset();
  } else if (cum_advanced || !t3_) {
    // Only cumulative progress restarts a running T3. Gap reports alone leave it running, or a
    // lost first chunk could be put off again and again.
    t3_ = now + rto();
  }
  check_shutdown_progress(now);
}

// Treats everything not reported by the peer as lost and marks it; the flush in handle_timeout
// then sends as much as the reduced window allows. The RTO is backed off first, so that the timer
// set at the end already uses the longer value.
void Association::on_t3_expiry(TimePoint now) {
  ++counters_.t3_expiries;
  rto_.on_timeout();
  std::uint32_t mtu = std::uint32_t(config_.max_packet);
  ssthresh_ = std::max(cwnd_ / 2, 4 * mtu);
  cwnd_ = mtu;
  partial_bytes_acked_ = 0;
  fast_recovery_ = false;
  // Everything left was reported in gaps, yet the cumulative point did not
  // move for a whole RTO: the peer gave those chunks up, so send them again.
  bool all_reported = std::all_of(outstanding_.begin(), outstanding_.end(), [](const OutChunk& c) { return c.acked; });
  for (OutChunk& ch : outstanding_) {
    if (all_reported) {
      // The chunks count as unacknowledged again, so the bytes that the gap reports took off must
      // be put back.
      ch.acked = false;
      unacked_bytes_ += ch.data.size();
      ++unacked_chunks_;
    }
    if (ch.acked) continue;
    if (ch.in_flight) {
      ch.in_flight = false;
      bytes_in_flight_ -= ch.data.size();
      --chunks_in_flight_;
    }
    ch.marked = true;
    // Marked but not fast: this makes flush hold back new data until the repair has gone out.
    ch.fast = false;
  }
  rtt_tsn_.reset();
  t3_ = outstanding_.empty() ? std::nullopt : std::optional<TimePoint>(now + rto());
}

// The single place where queued chunks become packets. It sends control chunks and a SACK first,
// then retransmissions, then new data, and last whatever a stream reset adds, so handlers only
// need to queue their work and call it.
void Association::flush(TimePoint now) {
  if (state_ == State::Closed || state_ == State::Idle) return;
  // Taken out first, so that what maybe_start_reset queues below ends up behind the data.
  std::vector<Bytes> chunks = std::move(control_);
  control_.clear();
  if (sack_needed_ && have_peer_tsn_ && data_state(state_)) chunks.push_back(build_sack());

  const std::size_t max_data = config_.max_packet - kCommonHeaderSize - kDataHeaderSize;
  bool sent_data = false;
  if (data_state(state_) && state_ != State::ShutdownSent) {
    // Retransmissions first, in TSN order, paced by the congestion window in
    // both modes (the window-ignoring mode lifts the limit on new chunks
    // only): after a T3 expiry a burst of everything outstanding into the
    // path that just lost the last one would likely be lost again. A fast
    // retransmission takes one packet regardless, and nothing in flight
    // always lets one chunk go.
    std::size_t fast_budget = config_.max_packet - kCommonHeaderSize;
    for (OutChunk& ch : outstanding_) {
      if (!ch.marked) continue;
      std::size_t wire = data_chunk_size(ch.data.size());
      bool fast_ok = ch.fast && wire <= fast_budget;
      // Stops at the first chunk that does not fit and does not look for a smaller one, which
      // keeps retransmissions in TSN order.
      if (!fast_ok && bytes_in_flight_ > 0 && bytes_in_flight_ + ch.data.size() > cwnd_) break;
      if (fast_ok) fast_budget -= wire;
      ch.marked = false;
      ch.fast = false;
      ch.in_flight = true;
      ch.misses = 0;
      // A fresh number makes this the newest transmission, so that process_sack counts misses only
      // from chunks sent after it.
      ch.sent_seq = ++send_seq_;
      ++ch.transmissions;
      ch.sent_at = now;
      bytes_in_flight_ += ch.data.size();
      ++chunks_in_flight_;
      ++counters_.retransmissions;
      if (fast_ok) ++counters_.fast_retransmissions;
      if (rtt_tsn_ && *rtt_tsn_ == ch.tsn) rtt_tsn_.reset();
      Bytes b;
      {
        // The builder is used just to encode the chunk; its common header is cut off again,
        // because the bundling below adds one for each packet.
        PacketBuilder tmp(CommonHeader{});
        tmp.add_data(ch.flags, ch.tsn, ch.stream, ch.ssn, ch.ppid, ch.data);
        Bytes whole = std::move(tmp).finish();
        b.assign(whole.begin() + kCommonHeaderSize, whole.end());
      }
      chunks.push_back(std::move(b));
      sent_data = true;
    }
    // Then new chunks, while the limits allow and nothing waits to be sent again.
    // After a T3 expiry, new data waits until the repair went out; chunks
    // marked by fast retransmit do not hold it up, as later packets are what
    // reveal further losses.
    bool repairing =
        std::any_of(outstanding_.begin(), outstanding_.end(), [](const OutChunk& c) { return c.marked && !c.fast; });
    // Limits the new data sent by one call. The rest waits for the pace timer, whose expiry calls
    // flush again.
    std::size_t burst = config_.burst_packets * config_.max_packet;
    std::size_t burst_used = 0;
    while (!repairing && !send_queue_.empty()) {
      OutMessage& m = send_queue_.front();
      // With a max_packet of 1200, max_data is 1172, and a 3000-byte message becomes chunks of
      // 1172, 1172 and 656. The first carries Begin and the last End; a message that fits one
      // chunk carries both.
      std::size_t len = std::min(m.data.size() - m.offset, max_data);
      if (!may_send_new(len)) break;
      if (burst_used + data_chunk_size(len) > burst) {
        if (!pace_) pace_ = now + config_.pace_interval;
        break;
      }
      burst_used += data_chunk_size(len);
      OutChunk ch;
      ch.tsn = next_tsn_++;
      ch.stream = m.stream;
      ch.ssn = m.ssn;
      ch.ppid = m.ppid;
      ch.flags = std::uint8_t((m.offset == 0 ? data_flag::Begin : 0) |
                              (m.offset + len == m.data.size() ? data_flag::End : 0) |
                              (m.unordered ? data_flag::Unordered : 0));
      // Copied, because the chunk may have to be sent again long after its message has left the
      // queue.
      ch.data.assign(m.data.begin() + std::ptrdiff_t(m.offset), m.data.begin() + std::ptrdiff_t(m.offset + len));
      ch.transmissions = 1;
      ch.sent_at = now;
      ch.in_flight = true;
      ch.sent_seq = ++send_seq_;
      m.offset += len;
      queued_bytes_ -= len;
      // The reference m is invalid after this, so the rest of the loop reads from ch.
      if (m.offset == m.data.size()) send_queue_.pop_front();
      bytes_in_flight_ += len;
      ++chunks_in_flight_;
      unacked_bytes_ += len;
      ++unacked_chunks_;
      // Starts timing this chunk if no other is being timed.
      if (!rtt_tsn_) {
        rtt_tsn_ = ch.tsn;
        rtt_sent_ = now;
      }
      Bytes b;
      b.reserve(data_chunk_size(len));
      b.push_back(chunk_type::Data);
      b.push_back(ch.flags);
      put_u16(b, std::uint16_t(kDataHeaderSize + len));
      put_u32(b, ch.tsn);
      put_u16(b, ch.stream);
      put_u16(b, ch.ssn);
      put_u32(b, ch.ppid);
      b.insert(b.end(), ch.data.begin(), ch.data.end());
      while (b.size() % 4) b.push_back(0);
      chunks.push_back(std::move(b));
      outstanding_.push_back(std::move(ch));
      sent_data = true;
    }
    // A T3 that is already running covers the oldest chunk and must not be put off by newer ones.
    if (sent_data && !t3_) t3_ = now + rto();
  }
  // Runs after new chunks got their TSNs, so a stream whose last message has just left the queue
  // can be reset in the same call, with that message included in last_tsn.
  maybe_start_reset(now);
  for (Bytes& b : control_) chunks.push_back(std::move(b));
  control_.clear();
  if (chunks.empty()) return;

  // Bundle the chunks into packets of at most max_packet bytes.
  Bytes header;
  // One header serves all packets of this call. Its last four bytes are the checksum field, zero
  // until the packet is sealed.
  put_u16(header, config_.local_port);
  put_u16(header, config_.remote_port);
  put_u32(header, peer_tag_);
  put_u32(header, 0);
  Bytes cur;
  for (Bytes& b : chunks) {
    if (!cur.empty() && cur.size() + b.size() > config_.max_packet) {
      seal_packet(cur);
      out_packets_.push_back(std::move(cur));
      // A moved-from vector has no guaranteed content, and the test below relies on it being
      // empty.
      cur.clear();
    }
    if (cur.empty()) {
      cur.reserve(config_.max_packet);
      cur = header;
    }
    cur.insert(cur.end(), b.begin(), b.end());
  }
  if (!cur.empty()) {
    seal_packet(cur);
    out_packets_.push_back(std::move(cur));
  }
}

// ---- reconfiguration --------------------------------------------------------

void Association::reset_streams(const std::vector<std::uint16_t>& streams, TimePoint now) {
  // Marks the streams so that send refuses new messages at once, while those already queued still
  // go out before the reset. Streams named twice or already being reset are passed over.
  if (!data_state(state_)) return;
  for (std::uint16_t s : streams) {
    OutStream& o = out_streams_[s];
    if (o.resetting) continue;
    o.resetting = true;
    reset_pending_.push_back(s);
  }
  flush(now);
}

void Association::maybe_start_reset(TimePoint now) {
  // One request is out at a time; further streams collect in reset_pending_ and follow once the
  // peer has answered.
  if (reset_in_flight_ || reset_pending_.empty() || !data_state(state_)) return;
  if (!peer_reconfig_) {
    events_.push_back(event::OutgoingReset{std::move(reset_pending_), false});
    reset_pending_.clear();
    return;
  }
  // A stream is reset only once every message queued on it has its TSNs.
  std::vector<std::uint16_t> ready, waiting;
  for (std::uint16_t s : reset_pending_) {
    bool queued = std::any_of(send_queue_.begin(), send_queue_.end(), [&](const OutMessage& m) { return m.stream == s; });
    (queued ? waiting : ready).push_back(s);
  }
  if (ready.empty()) return;
  // Stream numbers of 2 bytes that fit behind the headers and the 16 fixed bytes of the request.
  // With a max_packet of 1200 that is 584; the others wait for the next request.
  std::size_t room = (config_.max_packet - kCommonHeaderSize - kChunkHeaderSize - 16) / 2;
  if (ready.size() > room) {
    waiting.insert(waiting.end(), ready.begin() + std::ptrdiff_t(room), ready.end());
    ready.resize(room);
  }
  reset_pending_ = std::move(waiting);
  // next_tsn_ - 1 is the last TSN assigned, which tells the peer up to where it must have received
  // data before it resets. The request is stored whole, so a retransmission repeats it unchanged.
  reset_in_flight_ = ResetRequest{next_request_seq_++, next_tsn_ - 1, std::move(ready)};
  control_.push_back(make_chunk(
      chunk_type::ReConfig, 0,
      encode_outgoing_reset({reset_in_flight_->seq, peer_request_seq_ - 1, reset_in_flight_->last_tsn,
                             reset_in_flight_->streams})));
  reconfig_timer_ = now + rto();
}

// Returns streams to their initial state, so the next message is expected with SSN 0. Messages
// already queued as events stay and reach the application before the IncomingReset event.
void Association::perform_incoming_reset(const OutgoingResetRequest& r) {
  auto reset_one = [&](std::uint16_t id, InStream& s) {
    // Must come before the stream state is overwritten, which destroys these messages.
    for (auto& [ssn, m] : s.pending) pending_bytes_ -= m.data.size();
    s = InStream{};
    for (auto it = assemblies_.lower_bound({id, 0}); it != assemblies_.end() && it->first.first == id;) {
      if (!it->second.discarded) fragment_bytes_ -= it->second.bytes;
      ordered_parts_ -= it->second.parts.size();
      it = assemblies_.erase(it);
    }
  };
  // A request without stream numbers applies to all streams; only those seen so far have any state
  // to reset.
  if (r.streams.empty()) {
    for (auto& [id, s] : in_streams_) reset_one(id, s);
  } else {
    for (std::uint16_t id : r.streams) reset_one(id, in_streams_[id]);
  }
  events_.push_back(event::IncomingReset{r.streams});
}

void Association::on_reconfig(const RawChunk& c, TimePoint now) {
  if (!data_state(state_)) return;
  auto params = parse_params(c.value);
  if (!params) return;
  auto respond = [&](std::uint32_t seq, std::uint32_t result) {
    control_.push_back(make_chunk(chunk_type::ReConfig, 0, encode_reconfig_response({seq, result})));
  };
  auto sequence_check = [&](std::uint32_t seq) -> int {  // 0 new, 1 repeat, 2 bad
    // peer_request_seq_ is the next number expected. If it is 51, then 51 is new, 50 repeats the
    // last answered request and gets the same answer, and anything else is out of sequence.
    if (seq == peer_request_seq_) return 0;
    if (seq == peer_request_seq_ - 1 && last_response_result_) return 1;
    return 2;
  };
  for (const RawParam& p : *params) {
    switch (p.type) {
      case param_type::OutgoingSsnReset: {
        auto r = decode_outgoing_reset(p.value);
        if (!r) break;
        int k = sequence_check(r->request_seq);
        if (k == 1) {
          respond(r->request_seq, *last_response_result_);
        } else if (k == 2) {
          respond(r->request_seq, reconfig_result::ErrorBadSequence);
        } else if (tsn_le(r->last_tsn, cum_tsn_)) {
          // The peer may repeat a request that was put off earlier. Clearing the stored copy keeps
          // handle_packet from performing it a second time.
          deferred_reset_.reset();
          perform_incoming_reset(*r);
          ++peer_request_seq_;
          last_response_result_ = reconfig_result::SuccessPerformed;
          respond(r->request_seq, reconfig_result::SuccessPerformed);
        } else {
          // Data up to last_tsn is still on its way; reset once it is in.
          deferred_reset_ = *r;
          // peer_request_seq_ stays as it is, so a repeat of this request still counts as new and
          // can be carried out once the data is in.
          respond(r->request_seq, reconfig_result::InProgress);
        }
        break;
      }
      case param_type::IncomingSsnReset:
      case param_type::SsnTsnReset:
      case param_type::AddOutgoingStreams:
      case param_type::AddIncomingStreams: {
        if (p.value.size() < 4) break;
        std::uint32_t seq = read_u32(p.value.data());
        int k = sequence_check(seq);
        if (k == 0) {
          // A refusal uses up the sequence number as well, or the peer's next request would look
          // out of sequence.
          ++peer_request_seq_;
          last_response_result_ = reconfig_result::Denied;
          respond(seq, reconfig_result::Denied);
        } else {
          respond(seq, k == 1 ? *last_response_result_ : reconfig_result::ErrorBadSequence);
        }
        break;
      }
      case param_type::ReconfigResponse: {
        auto r = decode_reconfig_response(p.value);
        // Late or repeated answers to an earlier request are ignored.
        if (!r || !reset_in_flight_ || r->response_seq != reset_in_flight_->seq) break;
        if (r->result == reconfig_result::InProgress) {
          // The peer has the request but still waits for data, so only the time until the next
          // repeat starts afresh.
          reconfig_timer_ = now + rto();
          break;
        }
        bool ok = r->result == reconfig_result::SuccessPerformed || r->result == reconfig_result::SuccessNothingToDo;
        for (std::uint16_t s : reset_in_flight_->streams) {
          OutStream& o = out_streams_[s];
          o.resetting = false;
          // The peer now expects SSN 0. After a failed reset its counter was not changed, and ours
          // must continue as well.
          if (ok) o.next_ssn = 0;
        }
        events_.push_back(event::OutgoingReset{std::move(reset_in_flight_->streams), ok});
        reset_in_flight_.reset();
        reconfig_timer_.reset();
        break;
      }
      default:
        // The highest bit of an unknown parameter type decides whether the ones behind it may
        // still be read.
        if (!(p.type & 0x8000)) return;  // stop at an unknown parameter of kind 00 or 01
        break;
    }
  }
}

// ---- ending -----------------------------------------------------------------

void Association::shutdown(TimePoint now) {
  // Ends the association in an orderly way: send refuses from now on, but queued and
  // unacknowledged data is still delivered first. With nothing left to send, the SHUTDOWN goes out
  // in this same call.
  last_now_ = now;
  if (state_ == State::Established) {
    state_ = State::ShutdownPending;
    check_shutdown_progress(now);
    flush(now);
  } else if (state_ == State::Idle || state_ == State::Listening || state_ == State::CookieWait ||
             state_ == State::CookieEchoed) {
    close(false, "SCTP association closed before it was established");
  }
}

// Moves the shutdown forward once our own data is sent and fully acknowledged. process_sack calls
// it for every SACK it accepts, so the one that acknowledges the last chunk triggers the next
// step.
void Association::check_shutdown_progress(TimePoint now) {
  bool drained = send_queue_.empty() && outstanding_.empty();
  if (!drained) return;
  if (state_ == State::ShutdownPending) {
    Bytes v;
    put_u32(v, cum_tsn_);
    control_.push_back(make_chunk(chunk_type::Shutdown, 0, v));
    state_ = State::ShutdownSent;
    t2_rto_ms_ = rto_.rto_ms();
    shutdown_retries_ = 0;
    t2_ = now + rto();
  } else if (state_ == State::ShutdownReceived) {
    control_.push_back(make_chunk(chunk_type::ShutdownAck, 0, {}));
    state_ = State::ShutdownAckSent;
    t2_rto_ms_ = rto_.rto_ms();
    shutdown_retries_ = 0;
    t2_ = now + rto();
  }
}

void Association::on_shutdown(const RawChunk& c, TimePoint now) {
  if (!data_state(state_) || c.value.size() < 4) return;
  SackChunk s;
  s.cumulative_tsn = read_u32(c.value.data());
  // A SHUTDOWN carries no window, so the last known one is passed through unchanged.
  s.a_rwnd = peer_rwnd_;
  // A SHUTDOWN acknowledges cumulatively, like a SACK without gaps.
  if (!tsn_lt(s.cumulative_tsn, cum_acked_) && tsn_lt(s.cumulative_tsn, next_tsn_)) {
    process_sack(s, now);
  }
  // Both sides sent a SHUTDOWN. This also applies when process_sack, just above, has moved the
  // state on from ShutdownPending, which is why the state is read only now.
  if (state_ == State::ShutdownSent) {
    control_.push_back(make_chunk(chunk_type::ShutdownAck, 0, {}));
    state_ = State::ShutdownAckSent;
    t2_ = now + rto();
    return;
  }
  // Data of ours that is still waiting goes out in ShutdownReceived; the SHUTDOWN-ACK follows when
  // it has been acknowledged.
  if (state_ == State::Established || state_ == State::ShutdownPending) state_ = State::ShutdownReceived;
  check_shutdown_progress(now);
}

void Association::on_shutdown_ack(TimePoint /*now*/) {
  if (state_ != State::ShutdownSent && state_ != State::ShutdownAckSent) return;
  // Must come before close and bypass control_, because close empties that queue and flush sends
  // nothing in the Closed state.
  send_control(chunk_type::ShutdownComplete, 0, {}, peer_tag_);
  close(false, "SCTP association shut down");
}

void Association::send_control(std::uint8_t type, std::uint8_t flags, ByteView value, std::uint32_t tag) {
  PacketBuilder p(CommonHeader{config_.local_port, config_.remote_port, tag});
  p.add_chunk(type, flags, value);
  out_packets_.push_back(std::move(p).finish());
}

void Association::abort(std::string_view reason) {
  if (state_ == State::Closed) return;
  // Without the peer's tag it could not accept an ABORT, so the association is then only closed
  // locally.
  if (peer_tag_ != 0) {
    Bytes why(reason.begin(), reason.end());
    // Only the copy on the wire is shortened; the Closed event carries the full reason.
    if (why.size() > 256) why.resize(256);
    send_control(chunk_type::Abort, 0, encode_cause(kCauseUserAbort, why), peer_tag_);
  }
  close(true, std::string(reason));
}

void Association::close(bool aborted, std::string reason) {
  // Makes sure there is just one Closed event, whichever path comes first.
  if (state_ == State::Closed) return;
  LOG_DEBUG(kLog, "SCTP association closed in state {}: {}", state_name(state_), reason);
  state_ = State::Closed;
  // Every timer has to stop here, as next_deadline reports any that is still set without looking
  // at the state. Finished packets and queued events are kept, so the caller can still collect a
  // last ABORT and messages already received.
  t1_.reset();
  t2_.reset();
  t3_.reset();
  sack_timer_.reset();
  reconfig_timer_.reset();
  window_repeat_.reset();
  server_init_.reset();
  pace_.reset();
  send_queue_.clear();
  queued_bytes_ = 0;
  outstanding_.clear();
  bytes_in_flight_ = 0;
  chunks_in_flight_ = 0;
  unacked_bytes_ = 0;
  unacked_chunks_ = 0;
  control_.clear();
  fragments_.clear();
  assemblies_.clear();
  ordered_parts_ = 0;
  fragment_bytes_ = 0;
  events_.push_back(event::Closed{aborted, std::move(reason)});
}

// ---- time -------------------------------------------------------------------

std::optional<TimePoint> Association::next_deadline() const {
  std::optional<TimePoint> t;
  // A new timer must be added to this list, or the caller will not wake up for it, and also to
  // close and handle_timeout.
  for (const auto* x : {&t1_, &t2_, &t3_, &sack_timer_, &reconfig_timer_, &window_repeat_, &server_init_, &pace_})
    earliest(t, *x);
  return t;
}

// Handles every timer that is due, in one call, and sends the results with a single flush at the
// end. Calling it early does no harm, as timers that are not due stay untouched.
void Association::handle_timeout(TimePoint now) {
  last_now_ = now;
  if (state_ == State::Closed) return;
  auto due = [&](std::optional<TimePoint>& t) {
    if (t && *t <= now) {
      // Cleared before its handler runs, so that the handler can set it again.
      t.reset();
      return true;
    }
    return false;
  };
  // The peer stayed silent, so the server opens the association itself; an INIT that arrived in
  // the meantime has already cleared this timer.
  if (due(server_init_) && state_ == State::Listening) send_init(now);
  if (due(t1_)) {
    if (++init_retries_ > kMaxInitRetries) {
      close(true, "SCTP association set-up timed out");
      return;
    }
    // Doubles on each expiry up to the limit: from 1000 ms to 2000, 4000 and so on. send_init uses
    // the value as it stands here.
    t1_rto_ms_ = std::min(t1_rto_ms_ * 2, config_.congestion.max_rto_ms);
    if (state_ == State::CookieWait) {
      send_init(now);
    } else if (state_ == State::CookieEchoed) {
      control_.push_back(make_chunk(chunk_type::CookieEcho, 0, cookie_echo_));
      t1_ = now + std::chrono::nanoseconds(std::llround(t1_rto_ms_ * 1e6));
    }
  }
  if (due(t3_) && data_state(state_)) on_t3_expiry(now);
  if (due(sack_timer_)) sack_needed_ = true;
  due(pace_);  // the flush below sends the next burst
  if (due(reconfig_timer_) && reset_in_flight_) {
    // The same sequence number, last TSN and streams go out again, so the peer can recognise a
    // repeat of a request it has already carried out.
    control_.push_back(make_chunk(
        chunk_type::ReConfig, 0,
        encode_outgoing_reset({reset_in_flight_->seq, peer_request_seq_ - 1, reset_in_flight_->last_tsn,
                               reset_in_flight_->streams})));
    reconfig_timer_ = now + rto();
  }
  if (due(t2_)) {
    // The expiry after the tenth retry gives up; the peer then counts as gone and the association
    // ends as aborted.
    if (++shutdown_retries_ > kMaxShutdownRetries) {
      close(true, "SCTP shutdown timed out");
      return;
    }
    t2_rto_ms_ = std::min(t2_rto_ms_ * 2, config_.congestion.max_rto_ms);
    if (state_ == State::ShutdownSent) {
      // Built anew and not stored, because data may have arrived and moved cum_tsn_ since the last
      // SHUTDOWN.
      Bytes v;
      put_u32(v, cum_tsn_);
      control_.push_back(make_chunk(chunk_type::Shutdown, 0, v));
    } else if (state_ == State::ShutdownAckSent) {
      control_.push_back(make_chunk(chunk_type::ShutdownAck, 0, {}));
    }
    if (state_ == State::ShutdownSent || state_ == State::ShutdownAckSent)
      t2_ = now + std::chrono::nanoseconds(std::llround(t2_rto_ms_ * 1e6));
  }
  if (due(window_repeat_) && data_state(state_)) {
    ++counters_.window_update_repeats;
    // Sends the reopened window again. The SACK announcing it may have been lost, and the peer
    // would wait for it without sending anything.
    sack_needed_ = true;
    window_repeat_ms_ = std::min(window_repeat_ms_ * 2, config_.congestion.max_rto_ms);
    window_repeat_ = now + std::chrono::nanoseconds(std::llround(window_repeat_ms_ * 1e6));
  }
  flush(now);
}

// Hands over the finished packets and leaves the queue empty, so each is returned once.
std::vector<Bytes> Association::take_packets() { return std::exchange(out_packets_, {}); }

std::optional<Event> Association::poll_event() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  if (auto* m = std::get_if<event::Message>(&e)) {
    // The bytes go from queued to held by the application, so the window does not reopen until
    // consume is called for them.
    ready_bytes_ -= m->data.size();
    held_bytes_ += m->data.size();
  }
  return e;
}

AssociationStats Association::stats() const {
  // Starts from the running counters and fills in the settings and the current values, so the
  // result is a snapshot of this moment.
  AssociationStats s = counters_;
  const CongestionSettings& c = config_.congestion;
  s.flag = c.flag;
  s.initial_rto_ms = c.initial_rto_ms;
  s.min_rto_ms = c.min_rto_ms;
  s.max_rto_ms = c.max_rto_ms;
  s.rttvar_floor_ms = c.rttvar_floor_ms;
  s.initial_cwnd = c.initial_cwnd;
  s.max_bytes_in_flight = c.max_bytes_in_flight;
  s.max_chunks_in_flight = c.max_chunks_in_flight;
  s.rto_ms = rto_.rto_ms();
  s.srtt_ms = rto_.srtt_ms();
  s.rttvar_ms = rto_.rttvar_ms();
  s.cwnd = cwnd_;
  s.ssthresh = ssthresh_;
  s.peer_rwnd = peer_rwnd_;
  s.local_rwnd = local_rwnd();
  s.bytes_in_flight = bytes_in_flight_;
  s.chunks_in_flight = chunks_in_flight_;
  s.buffered = queued_bytes_;
  return s;
}

}  // namespace zvk_common::webrtc::stack::sctp
