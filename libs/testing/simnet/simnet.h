#pragma once
// A simulated clock and an in-memory datagram network for tests of the
// sans-I/O network cores (STUN, TURN, ICE, DTLS, SCTP).
//
// Nothing here runs on its own: a test binds endpoints with receivers,
// registers the cores' timers as timer sources, and calls run_until() (or
// run_for()), which advances the clock from event to event, delivering
// datagrams and firing timers in time order. Loss, delay and reordering are
// drawn from a seeded generator, so every run with the same seed is the same.
//
//   SimNetwork net(/*seed=*/7);
//   net.bind(a, [&](const Endpoint& from, ByteView bytes) { core_a.on_datagram(from, bytes, net.now()); });
//   net.add_timer_source([&] { return core_a.next_deadline(); }, [&](TimePoint t) { core_a.on_timer(t); });
//   net.send(a, b, bytes);
//   net.run_for(std::chrono::seconds(10));

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace zvk_testing::simnet {

using Endpoint = boost::asio::ip::udp::endpoint;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// Starts well away from the epoch so that "now minus something" stays valid.
inline constexpr TimePoint kStart = TimePoint{} + std::chrono::hours(1);

struct LinkConditions {
  double loss = 0.0;             // probability that a datagram is dropped
  Duration min_delay{std::chrono::milliseconds(1)};
  Duration max_delay{std::chrono::milliseconds(1)};  // > min_delay reorders
  double duplicate = 0.0;        // probability that a datagram arrives twice
};

struct Datagram {
  Endpoint from;
  Endpoint to;
  Bytes bytes;
  TimePoint sent_at;
};

class SimNetwork {
 public:
  using Receiver = std::function<void(const Endpoint& from, ByteView bytes)>;
  using DeadlineFn = std::function<std::optional<TimePoint>()>;
  using FireFn = std::function<void(TimePoint now)>;

  explicit SimNetwork(std::uint64_t seed = 1, LinkConditions conditions = {});

  TimePoint now() const { return now_; }

  // A datagram to an endpoint nobody bound is dropped (and counted).
  void bind(const Endpoint& local, Receiver receiver);
  void unbind(const Endpoint& local);
  bool bound(const Endpoint& local) const { return receivers_.count(local) > 0; }

  void set_conditions(LinkConditions c) { conditions_ = c; }
  // Conditions for one direction, a to b, in place of the default.
  void set_conditions(const Endpoint& from, const Endpoint& to, LinkConditions c);
  // Cuts (or restores) both directions between two hosts (addresses, any port).
  void set_cut(const boost::asio::ip::address& a, const boost::asio::ip::address& b, bool cut);
  // Cuts (or restores) everything to and from one address.
  void set_isolated(const boost::asio::ip::address& a, bool isolated);

  void send(const Endpoint& from, const Endpoint& to, ByteView bytes);

  // Timer sources are polled after every event, so a core may move its
  // deadline at any time; a fired source must move its deadline past now
  // (run_until throws when one keeps firing in place). Returns an id for
  // remove_timer_source().
  int add_timer_source(DeadlineFn deadline, FireFn fire);
  void remove_timer_source(int id);

  // Runs every delivery and timer due up to t (inclusive), in time order, then
  // leaves the clock at t.
  void run_until(TimePoint t);
  void run_for(Duration d) { run_until(now_ + d); }
  // Runs until pred() holds or the limit passes; true when pred() held.
  bool run_until(const std::function<bool()>& pred, Duration limit);

  // Everything handed to send(), in order, whether delivered or not.
  const std::vector<Datagram>& sent() const { return sent_; }
  std::size_t sent_count(const Endpoint& from, const Endpoint& to) const;
  std::size_t dropped() const { return dropped_; }

 private:
  struct Pending {
    TimePoint at;
    std::uint64_t seq;
    Datagram d;
    bool operator<(const Pending& o) const { return at != o.at ? at < o.at : seq < o.seq; }
  };
  struct TimerSource {
    DeadlineFn deadline;
    FireFn fire;
  };
  bool blocked(const Endpoint& from, const Endpoint& to) const;
  bool step(TimePoint limit);

  TimePoint now_ = kStart;
  std::mt19937_64 rng_;
  LinkConditions conditions_;
  std::map<std::pair<Endpoint, Endpoint>, LinkConditions> per_link_;
  std::set<std::pair<boost::asio::ip::address, boost::asio::ip::address>> cuts_;
  std::set<boost::asio::ip::address> isolated_;
  std::map<Endpoint, Receiver> receivers_;
  std::set<Pending> pending_;
  std::map<int, TimerSource> timers_;
  int next_timer_id_ = 1;
  std::uint64_t seq_ = 0;
  std::vector<Datagram> sent_;
  std::size_t dropped_ = 0;
  std::size_t same_time_fires_ = 0;
};

}  // namespace zvk_testing::simnet
