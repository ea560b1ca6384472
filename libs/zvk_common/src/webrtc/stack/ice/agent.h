#pragma once
// The ICE agent (RFC 8445, one component, trickle; RFC 7675 consent) as a
// sans-I/O core: local candidates, remote candidates, datagrams and time go
// in; datagrams to send, a deadline and events come out. It owns no socket:
// each local candidate names the base (a socket, or a TURN allocation) that
// its datagrams leave from, and the caller routes them.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/webrtc/stack/ice/candidate.h"
#include "libs/zvk_common/src/webrtc/stack/ice/datagram_path.h"
#include "libs/zvk_common/src/webrtc/stack/stun/message.h"

namespace zvk_common::webrtc::stack::ice {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Bytes = stun::Bytes;
using ByteView = stun::ByteView;

// A pair that goes this many requests (retransmissions included) without a
// response fails, when no other limit is given.
inline constexpr std::uint32_t kDefaultMaxBindingRequests = 7;

struct AgentSettings {
  std::optional<std::uint32_t> max_binding_requests;  // unset: kDefaultMaxBindingRequests
  std::chrono::milliseconds ta{50};                    // pacing of new checks
  std::chrono::milliseconds rto_initial{500};
  std::chrono::milliseconds rto_max{2000};
  // The controlling agent nominates the best valid pair once no better pair
  // is still being checked, or this long after the first valid pair.
  std::chrono::milliseconds nomination_wait{1000};
  std::chrono::milliseconds consent_interval{5000};  // ± consent_jitter
  double consent_jitter = 0.2;
  std::chrono::milliseconds disconnected_after{10000};
  std::chrono::milliseconds failed_after{30000};
  bool relay_only = false;  // pair relay candidates alone
};

struct Credentials {
  std::string ufrag;
  std::string pwd;
};
// A fresh ufrag (16 ice-chars) and password (32 ice-chars) from randombytes_buf.
Credentials random_credentials();

struct Transmit {
  int base = 0;  // the base the datagram leaves from
  Endpoint to;
  Bytes bytes;
};

struct StateEvent {
  PathState state;
};
struct SelectedEvent {
  Candidate local;
  Candidate remote;
};
struct DataEvent {
  Bytes bytes;
};
using AgentEvent = std::variant<StateEvent, SelectedEvent, DataEvent>;

struct AgentCounters {
  std::size_t dropped = 0;            // bad or unexpected input
  std::size_t unauthorized = 0;       // 401s sent
  std::size_t role_conflicts = 0;     // 487s sent or received
  std::size_t requests_sent = 0;
};

class IceAgent {
 public:
  IceAgent(bool controlling, AgentSettings settings = {}, Credentials local = random_credentials(),
           std::optional<std::uint64_t> tie_breaker = std::nullopt);
  ~IceAgent();
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  const Credentials& local_credentials() const { return local_; }
  bool controlling() const { return controlling_; }
  PathState state() const { return state_; }
  const AgentCounters& counters() const { return counters_; }

  // The remote side's ufrag and password; checks start once they are known.
  void set_remote_credentials(Credentials remote, TimePoint now);

  // A local candidate gathered on `base`, whose address is `base_address`
  // (the candidate's own address for host and relay candidates). False when
  // it is redundant or not used (relay-only), and then it must not be
  // announced.
  bool add_local_candidate(int base, const Candidate& candidate, const Endpoint& base_address, TimePoint now);
  void local_gathering_done(TimePoint now);

  // A remote candidate in text form. ".local" names are ignored (no error);
  // anything else that does not read gives "invalid ICE candidate: <why>".
  Result<void> add_remote_candidate(std::string_view text, TimePoint now);
  void add_remote_candidate(const Candidate& candidate, TimePoint now);

  void on_datagram(int base, const Endpoint& from, ByteView bytes, TimePoint now);
  void on_timer(TimePoint now);
  std::optional<TimePoint> next_deadline() const;

  std::optional<Transmit> poll_transmit();
  std::optional<AgentEvent> poll_event();

  // Application data on the selected pair; false (dropped) without one.
  bool send(ByteView bytes);
  void close();

  // The selected pair, once there is one.
  std::optional<std::pair<Candidate, Candidate>> selected() const;
  std::optional<int> selected_base() const;
  std::optional<Endpoint> selected_remote() const;
  // Local peer-reflexive addresses learnt from check responses.
  const std::vector<Endpoint>& local_reflexive() const { return local_reflexive_; }
  // Binding requests sent on the pair between base and remote so far.
  std::size_t requests_on(int base, const Endpoint& remote) const;
  // Whether a remote address is a known remote candidate (signalled or peer-reflexive).
  bool knows_remote(const Endpoint& remote) const;

 private:
  struct Local {
    Candidate c;
    int base;
    Endpoint base_address;
  };
  struct Remote {
    Candidate c;
  };
  enum class PairState { Waiting, InProgress, Succeeded, Failed };
  struct Pair {
    std::size_t local;
    std::size_t remote;
    std::uint64_t priority = 0;
    PairState state = PairState::Waiting;
    bool nominate_requested = false;  // controlled: USE-CANDIDATE seen
    bool nominating = false;          // controlling: a USE-CANDIDATE check is out
    bool triggered = false;
    std::uint32_t since_response = 0;  // requests since the last response
    std::size_t total_requests = 0;
    // The check in flight (also a consent request).
    std::optional<stun::TransactionId> tid;
    Bytes request;
    TimePoint next_send{};
    std::chrono::milliseconds rto{0};
    bool in_flight_is_consent = false;
  };

  std::uint32_t max_requests() const;
  void set_state(PathState s);
  void form_pairs_for_local(std::size_t li, TimePoint now);
  void form_pairs_for_remote(std::size_t ri, TimePoint now);
  std::optional<std::size_t> find_pair(int base, const Endpoint& remote) const;
  std::optional<std::size_t> find_remote(const Endpoint& a) const;
  std::size_t add_pair(std::size_t li, std::size_t ri);
  void recompute_priorities();
  void start_check(std::size_t pi, TimePoint now, bool use_candidate, bool consent);
  void send_request(std::size_t pi, TimePoint now);
  void handle_request(int base, const Endpoint& from, ByteView bytes, const stun::Message& m, TimePoint now);
  void handle_response(int base, const Endpoint& from, ByteView bytes, const stun::Message& m, TimePoint now);
  void reply_error(int base, const Endpoint& to, const stun::Message& req, int code, std::string_view reason,
                   bool with_integrity, const std::vector<std::uint16_t>& unknown = {});
  void pair_failed(std::size_t pi, TimePoint now, std::string_view why);
  void select(std::size_t pi, TimePoint now);
  void reselect(std::size_t pi, TimePoint now);
  void maybe_nominate(TimePoint now);
  void check_failure(TimePoint now);
  void schedule_consent(TimePoint now);
  std::size_t local_index_for_base(int base, const Endpoint& hint) const;

  bool controlling_;
  AgentSettings settings_;
  Credentials local_;
  std::optional<Credentials> remote_;
  std::uint64_t tie_breaker_;
  std::mt19937_64 rng_;

  std::vector<Local> locals_;
  std::vector<Remote> remotes_;
  std::vector<Pair> pairs_;
  std::deque<std::size_t> triggered_;
  struct Txn {
    std::size_t pair;
    bool use_candidate;
    bool consent;
    bool sent_controlling;
    TimePoint sent_at;
  };
  std::map<stun::TransactionId, Txn> txns_;
  std::vector<Endpoint> local_reflexive_;
  bool local_done_ = false;

  PathState state_ = PathState::New;
  std::optional<std::size_t> selected_;
  std::optional<TimePoint> first_valid_at_;
  TimePoint next_pace_{};
  std::optional<TimePoint> next_consent_;
  TimePoint last_consent_response_{};

  std::deque<Transmit> out_;
  std::deque<AgentEvent> events_;
  AgentCounters counters_;
  int prflx_counter_ = 0;
};

// A remote candidate's text as the agent and the transport take it: nullopt
// for a ".local" name (ignored, logged at debug level), an error logged as a
// warning for anything else that does not read.
Result<std::optional<Candidate>> read_remote_candidate(std::string_view text);

}  // namespace zvk_common::webrtc::stack::ice
