#pragma once
// The SCTP association of the data channels (RFC 9260 subset over DTLS,
// RFC 8261), as a sans-I/O core: packets and the time go in; packets, the
// next deadline and events come out. Nothing here blocks or owns a thread.
//
//   Association a(config, Role::Client, now);
//   a.start(now);
//   loop: a.handle_packet(bytes, now) / a.handle_timeout(now);
//         for (auto& p : a.take_packets()) send(p);
//         while (auto e = a.poll_event()) ...;   // messages among them
//         wake at a.next_deadline()
//
// Received messages count against the receive window until consume() gives
// their bytes back, so a slow reader closes the peer's window.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/webrtc/stack/sctp/congestion.h"
#include "libs/zvk_common/src/webrtc/stack/sctp/packet.h"

namespace zvk_common::webrtc::stack::sctp {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

enum class Role { Client, Server };

struct AssociationConfig {
  std::uint16_t local_port = 5000;
  std::uint16_t remote_port = 5000;
  CongestionSettings congestion = current_congestion_settings();
  // Largest SCTP packet: one packet per DTLS record, records within 1200 bytes.
  std::size_t max_packet = 1160;
  std::uint32_t receive_window = 1048576;
  // Largest message we reassemble; a larger one resets its stream.
  std::size_t max_message_size = 262144;
  // Largest message the peer takes (its a=max-message-size); larger sends are refused.
  std::size_t remote_max_message_size = 262144;
  // A server sends its own INIT when none came in this long (crossing INITs).
  std::chrono::milliseconds server_init_delay{500};
  std::chrono::milliseconds sack_delay{200};
  // New data leaves in bursts of at most this many full packets; the rest
  // follows with the next SACK or after pace_interval. Within the limits on
  // what may be in flight, this only spreads a large send out, so that a
  // peer's socket is not flooded by one burst of up to 1 MiB.
  std::size_t burst_packets = 32;
  std::chrono::microseconds pace_interval{500};
};

enum class State {
  Idle,          // not started
  Listening,     // server, waiting for the client's INIT
  CookieWait,
  CookieEchoed,
  Established,
  ShutdownPending,
  ShutdownSent,
  ShutdownReceived,
  ShutdownAckSent,
  Closed,
};
std::string_view state_name(State s);

namespace event {
struct Established {};
struct Message {
  std::uint16_t stream = 0;
  std::uint32_t ppid = 0;
  bool unordered = false;
  Bytes data;
};
// The peer reset these streams of its own: it sends nothing more on them;
// every earlier message was delivered before this event.
struct IncomingReset {
  std::vector<std::uint16_t> streams;
};
// Our reset of these streams finished (ok) or was refused by the peer.
struct OutgoingReset {
  std::vector<std::uint16_t> streams;
  bool ok = true;
};
struct Closed {
  bool aborted = false;  // ABORT, sent or received, or a failed set-up
  std::string reason;
};
}  // namespace event
using Event = std::variant<event::Established, event::Message, event::IncomingReset, event::OutgoingReset,
                           event::Closed>;

// What the association reports of its sending limits and estimates.
struct AssociationStats {
  std::uint8_t flag = 1;
  double initial_rto_ms = 0;
  double min_rto_ms = 0;
  double max_rto_ms = 0;
  double rttvar_floor_ms = 0;
  std::uint32_t initial_cwnd = 0;
  std::uint32_t max_bytes_in_flight = 0;
  std::uint32_t max_chunks_in_flight = 0;
  double rto_ms = 0;
  std::uint32_t srtt_ms = 0;
  double rttvar_ms = 0;
  std::uint32_t cwnd = 0;
  std::uint32_t ssthresh = 0;
  std::uint32_t peer_rwnd = 0;      // last a_rwnd the peer advertised
  std::uint32_t local_rwnd = 0;     // what we would advertise now
  std::size_t bytes_in_flight = 0;
  std::size_t chunks_in_flight = 0;
  std::size_t buffered = 0;         // user bytes queued and not yet sent once
  std::uint64_t retransmissions = 0;
  std::uint64_t fast_retransmissions = 0;
  std::uint64_t t3_expiries = 0;
  std::uint64_t window_update_repeats = 0;
  std::uint64_t window_drops = 0;  // DATA dropped for want of receive room
};

class Association {
 public:
  Association(AssociationConfig config, Role role, TimePoint now);
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

  // The client sends its INIT now; the server waits for one (and sends its
  // own after server_init_delay).
  void start(TimePoint now);
  void handle_packet(ByteView packet, TimePoint now);
  void handle_timeout(TimePoint now);
  std::optional<TimePoint> next_deadline() const;

  std::vector<Bytes> take_packets();
  std::optional<Event> poll_event();
  // Gives back receive-window room for message bytes the reader took.
  void consume(std::size_t bytes, TimePoint now);

  // Queues one whole message. Refused when the association is not open for
  // sending, the stream is out of range or being reset, or the message is
  // over the peer's limit.
  IoResult<void> send(std::uint16_t stream, std::uint32_t ppid, ByteView data, bool unordered, TimePoint now);
  // Resets our outgoing side of the streams once their queued messages are out.
  void reset_streams(const std::vector<std::uint16_t>& streams, TimePoint now);
  // Graceful end once everything queued is acknowledged.
  void shutdown(TimePoint now);
  void abort(std::string_view reason);

  State state() const { return state_; }
  bool established() const { return state_ == State::Established; }
  bool closed() const { return state_ == State::Closed; }
  std::size_t buffered_amount() const { return queued_bytes_; }
  std::uint16_t outbound_streams() const { return outbound_streams_; }
  AssociationStats stats() const;

 private:
  struct OutMessage {
    std::uint16_t stream;
    std::uint16_t ssn;
    std::uint32_t ppid;
    bool unordered;
    Bytes data;
    std::size_t offset = 0;  // bytes already cut into chunks
  };
  struct OutChunk {
    std::uint32_t tsn;
    std::uint16_t stream;
    std::uint16_t ssn;
    std::uint32_t ppid;
    std::uint8_t flags;
    Bytes data;
    TimePoint sent_at{};
    int transmissions = 0;
    bool acked = false;    // covered by a gap block
    bool in_flight = false;
    bool marked = false;   // waits for retransmission
    bool fast = false;     // marked by fast retransmit
    int misses = 0;
    std::uint64_t sent_seq = 0;  // order of its latest transmission
  };
  struct InChunk {
    std::uint16_t stream;
    std::uint16_t ssn;
    std::uint32_t ppid;
    std::uint8_t flags;
    Bytes data;
    bool discarded = false;  // part of a message over the size limit
  };
  // The fragments of one ordered message, found by its stream and SSN: it is
  // whole once its B and E chunks are in with every TSN between them.
  struct Assembly {
    std::vector<std::pair<std::uint64_t, Bytes>> parts;
    std::size_t count = 0;
    std::size_t bytes = 0;
    std::optional<std::uint64_t> begin, end;
    std::uint32_t ppid = 0;
    bool discarded = false;
  };
  struct InStream {
    std::uint16_t next_ssn = 0;
    std::map<std::uint16_t, event::Message> pending;  // ordered, complete, waiting for their turn
    std::set<std::uint16_t> skipped;                  // SSNs dropped as too large
  };
  struct OutStream {
    std::uint16_t next_ssn = 0;
    bool resetting = false;
  };
  struct ResetRequest {
    std::uint32_t seq;
    std::uint32_t last_tsn;
    std::vector<std::uint16_t> streams;
  };
  struct Cookie {
    std::uint32_t local_tag, peer_tag, local_tsn, peer_tsn, peer_rwnd;
    std::uint16_t peer_os, peer_mis;
    bool reconfig, forward_tsn;
    std::int64_t created_ms;
  };

  // Set-up.
  void send_init(TimePoint now);
  void on_init(const RawChunk& c, std::uint32_t packet_tag);
  void on_init_ack(const RawChunk& c, TimePoint now);
  void on_cookie_echo(const RawChunk& c, TimePoint now);
  void on_cookie_ack(TimePoint now);
  Bytes make_cookie(const InitChunk& peer, TimePoint now) const;
  std::optional<Cookie> open_cookie(ByteView bytes, TimePoint now) const;
  void enter_established(TimePoint now);
  void apply_peer(std::uint32_t peer_tag, std::uint32_t peer_tsn, std::uint32_t peer_rwnd, std::uint16_t peer_mis,
                  bool reconfig);
  // Receiving.
  void on_data(const DataChunk& d, TimePoint now, bool& gap_or_dup);
  void try_assemble(std::uint64_t ext);
  void add_ordered(const DataChunk& d, std::uint64_t ext);
  void too_large(std::uint16_t stream, std::optional<std::uint16_t> ssn);
  void deliver_complete(event::Message m, std::uint16_t ssn);
  void deliver_in_order(std::uint16_t stream);
  void on_forward_tsn(const RawChunk& c, TimePoint now);
  void advance_cumulative();
  std::uint64_t unwrap(std::uint32_t tsn) const;
  std::size_t receive_buffered() const;
  std::uint32_t local_rwnd() const;
  Bytes build_sack();
  void queue_sack_now();
  // Sending.
  void process_sack(const SackChunk& s, TimePoint now);
  void take_rtt_sample(std::uint32_t tsn, TimePoint now);
  void on_t3_expiry(TimePoint now);
  void flush(TimePoint now);
  bool may_send_new(std::size_t len) const;
  std::size_t peer_window_room() const;
  void arm_t3(TimePoint now);
  // Reconfiguration.
  void on_reconfig(const RawChunk& c, TimePoint now);
  void perform_incoming_reset(const OutgoingResetRequest& r);
  void maybe_start_reset(TimePoint now);
  // Ending.
  void on_shutdown(const RawChunk& c, TimePoint now);
  void on_shutdown_ack(TimePoint now);
  void check_shutdown_progress(TimePoint now);
  void close(bool aborted, std::string reason);
  void send_control(std::uint8_t type, std::uint8_t flags, ByteView value, std::uint32_t tag);

  std::chrono::nanoseconds rto() const;

  AssociationConfig config_;
  Role role_;
  State state_ = State::Idle;
  RtoEstimator rto_;
  Bytes cookie_key_;
  std::uint32_t local_tag_;
  std::uint32_t peer_tag_ = 0;
  std::uint32_t local_initial_tsn_;
  std::uint16_t outbound_streams_ = 0;
  bool peer_reconfig_ = false;
  Bytes cookie_echo_;  // the cookie we echo while COOKIE-ECHOED
  int init_retries_ = 0;
  int shutdown_retries_ = 0;
  TimePoint last_now_{};

  // Timers.
  std::optional<TimePoint> t1_, t3_, t2_, sack_timer_, reconfig_timer_, window_repeat_, server_init_, pace_;
  double t1_rto_ms_ = 0;
  double t2_rto_ms_ = 0;
  double window_repeat_ms_ = 0;

  // Sending side.
  std::uint32_t next_tsn_;
  std::deque<OutMessage> send_queue_;
  std::size_t queued_bytes_ = 0;
  std::deque<OutChunk> outstanding_;  // TSN order; front is the oldest unacknowledged
  std::uint32_t cum_acked_;           // peer's cumulative TSN ack
  std::size_t bytes_in_flight_ = 0;
  std::size_t chunks_in_flight_ = 0;
  std::size_t unacked_bytes_ = 0;  // sent, not acknowledged (in flight or marked)
  std::uint64_t send_seq_ = 0;      // counts transmissions, first or repeated
  std::size_t unacked_chunks_ = 0;
  std::uint32_t peer_rwnd_ = 0;
  std::uint32_t cwnd_;
  std::uint32_t ssthresh_ = 0;
  std::uint32_t partial_bytes_acked_ = 0;
  bool fast_recovery_ = false;
  std::uint32_t fast_recovery_exit_ = 0;
  std::optional<std::uint32_t> rtt_tsn_;
  TimePoint rtt_sent_{};
  std::unordered_map<std::uint16_t, OutStream> out_streams_;

  // Receiving side.
  bool have_peer_tsn_ = false;
  std::uint64_t cum_ext_ = 0;  // peer's cumulative TSN, unwrapped
  std::uint32_t cum_tsn_ = 0;
  std::uint64_t highest_ext_ = 0;
  std::set<std::uint64_t> above_cum_;  // received TSNs past the cumulative one
  std::map<std::uint64_t, InChunk> fragments_;  // unordered messages' fragments
  std::map<std::pair<std::uint16_t, std::uint16_t>, Assembly> assemblies_;
  std::size_t ordered_parts_ = 0;
  std::size_t fragment_bytes_ = 0;
  std::size_t pending_bytes_ = 0;     // complete ordered messages waiting for their turn
  std::size_t ready_bytes_ = 0;       // messages in events_
  std::size_t held_bytes_ = 0;        // messages handed out, not consumed yet
  std::vector<std::uint32_t> duplicates_;
  std::unordered_map<std::uint16_t, InStream> in_streams_;
  std::set<std::pair<std::uint16_t, std::uint16_t>> discarding_;  // (stream, ssn) of a too-large message
  std::set<std::uint16_t> discarding_unordered_;
  int data_packets_unacked_ = 0;
  bool sack_needed_ = false;
  std::uint32_t last_advertised_rwnd_ = 0;

  // Reconfiguration.
  std::uint32_t next_request_seq_;
  std::optional<ResetRequest> reset_in_flight_;
  std::vector<std::uint16_t> reset_pending_;
  std::uint32_t peer_request_seq_ = 0;  // next request we expect from the peer
  std::optional<std::uint32_t> last_response_result_;
  std::optional<OutgoingResetRequest> deferred_reset_;

  std::vector<Bytes> out_packets_;
  std::deque<Event> events_;
  std::vector<Bytes> control_;  // chunks (header included) waiting to go out
  AssociationStats counters_;
};

}  // namespace zvk_common::webrtc::stack::sctp
