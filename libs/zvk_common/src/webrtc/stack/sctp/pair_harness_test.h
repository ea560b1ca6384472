#pragma once
// Two associations on a simulated clock over an in-memory path: loss,
// duplication and reordering drawn from a seed, a delay range and a
// bandwidth per direction, and a filter that drops chosen packets.

#include <functional>
#include <queue>
#include <random>
#include <vector>

#include "libs/zvk_common/src/webrtc/stack/sctp/association.h"

namespace zvk_common::webrtc::stack::sctp::testing {

using namespace std::chrono_literals;

struct LinkConditions {
  double loss = 0;
  double duplicate = 0;
  std::chrono::microseconds min_delay{1000};
  std::chrono::microseconds max_delay{1000};
  double bytes_per_second = 0;  // 0: unlimited
};

class Pair {
 public:
  // side 0 is a, side 1 is b.
  Pair(AssociationConfig ca, Role ra, AssociationConfig cb, Role rb, std::uint64_t seed = 1)
      : now_(Clock::time_point{} + std::chrono::hours(1)), rng_(seed) {
    side_[0].assoc = std::make_unique<Association>(ca, ra, now_);
    side_[1].assoc = std::make_unique<Association>(cb, rb, now_);
  }

  Association& a() { return *side_[0].assoc; }
  Association& b() { return *side_[1].assoc; }
  Association& at(int i) { return *side_[i].assoc; }
  TimePoint now() const { return now_; }

  void set_link(int from, LinkConditions c) { link_[from] = c; }
  // Returns false to drop a packet going from `from` (0: a to b).
  std::function<bool(int from, const Bytes& packet)> filter;
  // Messages are consumed as soon as they are delivered unless this is false.
  bool auto_consume[2] = {true, true};
  // With false, the association's events stay for the test to read.
  bool poll_events[2] = {true, true};
  // Runs after every step, before the packets are taken.
  std::function<void()> after_step;

  std::vector<event::Message>& messages(int i) { return side_[i].messages; }
  std::vector<Event>& events(int i) { return side_[i].events; }
  std::size_t packets_sent(int from) const { return side_[from].sent; }

  void start() {
    a().start(now_);
    b().start(now_);
    collect();
  }

  void inject(int to, const Bytes& packet) {
    at(to).handle_packet(packet, now_);
    collect();
  }

  // Runs events in time order until pred() holds or `limit` of simulated time passes.
  bool run_until(const std::function<bool()>& pred, std::chrono::nanoseconds limit) {
    TimePoint end = now_ + limit;
    collect();
    while (!pred()) {
      std::optional<TimePoint> next;
      int what = -1;  // 0/1: timer of a side, 2: delivery
      for (int i = 0; i < 2; ++i) {
        auto d = side_[i].assoc->next_deadline();
        if (d && (!next || *d < *next)) {
          next = d;
          what = i;
        }
      }
      if (!queue_.empty() && (!next || queue_.top().at <= *next)) {
        next = queue_.top().at;
        what = 2;
      }
      if (!next || *next > end) {
        now_ = end;
        return pred();
      }
      now_ = std::max(now_, *next);
      if (what == 2) {
        Flight f = queue_.top();
        queue_.pop();
        side_[f.to].assoc->handle_packet(f.bytes, now_);
      } else {
        side_[what].assoc->handle_timeout(now_);
      }
      collect();
    }
    return true;
  }
  void run_for(std::chrono::nanoseconds d) {
    run_until([] { return false; }, d);
  }
  bool established() { return a().established() && b().established(); }
  bool connect() {
    start();
    return run_until([&] { return established(); }, 10s);
  }

  void collect() {
    if (after_step) after_step();
    for (int i = 0; i < 2; ++i) {
      Side& s = side_[i];
      for (Bytes& p : s.assoc->take_packets()) send(i, std::move(p));
      while (poll_events[i]) {
        auto e = s.assoc->poll_event();
        if (!e) break;
        if (auto* m = std::get_if<event::Message>(&*e)) {
          if (auto_consume[i]) s.assoc->consume(m->data.size(), now_);
          s.messages.push_back(*m);
        }
        s.events.push_back(std::move(*e));
      }
      for (Bytes& p : s.assoc->take_packets()) send(i, std::move(p));
    }
  }

 private:
  struct Flight {
    TimePoint at;
    std::uint64_t seq;
    int to;
    Bytes bytes;
    bool operator<(const Flight& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  struct Side {
    std::unique_ptr<Association> assoc;
    std::vector<event::Message> messages;
    std::vector<Event> events;
    std::size_t sent = 0;
  };

  void send(int from, Bytes p) {
    ++side_[from].sent;
    if (filter && !filter(from, p)) return;
    const LinkConditions& c = link_[from];
    std::uniform_real_distribution<double> u(0, 1);
    if (c.loss > 0 && u(rng_) < c.loss) return;
    TimePoint depart = now_;
    if (c.bytes_per_second > 0) {
      depart = std::max(now_, link_free_[from]);
      link_free_[from] = depart + std::chrono::nanoseconds(std::int64_t(p.size() * 1e9 / c.bytes_per_second));
      depart = link_free_[from];
    }
    int copies = (c.duplicate > 0 && u(rng_) < c.duplicate) ? 2 : 1;
    for (int k = 0; k < copies; ++k) {
      auto span = (c.max_delay - c.min_delay).count();
      auto d = c.min_delay + std::chrono::microseconds(span > 0 ? std::int64_t(u(rng_) * span) : 0);
      queue_.push(Flight{depart + d, seq_++, 1 - from, p});
    }
  }

  TimePoint now_;
  std::mt19937_64 rng_;
  Side side_[2];
  LinkConditions link_[2];
  TimePoint link_free_[2]{};
  std::priority_queue<Flight> queue_;
  std::uint64_t seq_ = 0;
};

}  // namespace zvk_common::webrtc::stack::sctp::testing
