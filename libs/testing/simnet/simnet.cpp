/*
 * Moves a simulated clock from one event to the next, choosing between the earliest queued
 * datagram and the earliest timer deadline. send() settles loss, duplication and delay at once,
 * drawing from one shared generator, and queues the surviving copies; step() later hands each to
 * the receiver bound at that moment. Both run_until() forms loop over step(), so receivers and
 * timers run inside the caller's call. The order of the send() calls decides which random numbers
 * each datagram gets.
 */
#include "libs/testing/simnet/simnet.h"

#include <algorithm>
#include <stdexcept>

namespace zvk_testing::simnet {

SimNetwork::SimNetwork(std::uint64_t seed, LinkConditions conditions) : rng_(seed), conditions_(conditions) {}

void SimNetwork::bind(const Endpoint& local, Receiver receiver) { receivers_[local] = std::move(receiver); }
void SimNetwork::unbind(const Endpoint& local) { receivers_.erase(local); }

void SimNetwork::set_conditions(const Endpoint& from, const Endpoint& to, LinkConditions c) {
  per_link_[{from, to}] = c;
}

void SimNetwork::set_cut(const boost::asio::ip::address& a, const boost::asio::ip::address& b, bool cut) {
  if (cut) {
    cuts_.insert({a, b});
    cuts_.insert({b, a});
  } else {
    cuts_.erase({a, b});
    cuts_.erase({b, a});
  }
}

void SimNetwork::set_isolated(const boost::asio::ip::address& a, bool isolated) {
  if (isolated)
    isolated_.insert(a);
  else
    isolated_.erase(a);
}

bool SimNetwork::blocked(const Endpoint& from, const Endpoint& to) const {
  return cuts_.count({from.address(), to.address()}) > 0 || isolated_.count(from.address()) > 0 ||
         isolated_.count(to.address()) > 0;
}

void SimNetwork::send(const Endpoint& from, const Endpoint& to, ByteView bytes) {
  Datagram d{from, to, Bytes(bytes.begin(), bytes.end()), now_};
  sent_.push_back(d);
  auto it = per_link_.find({from, to});
  const LinkConditions& c = it != per_link_.end() ? it->second : conditions_;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // A blocked link or a zero loss draws nothing here, so cutting a lossy link shifts the random
  // numbers that later datagrams see.
  if (blocked(from, to) || (c.loss > 0 && u(rng_) < c.loss)) {
    ++dropped_;
    return;
  }
  const int copies = (c.duplicate > 0 && u(rng_) < c.duplicate) ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    Duration delay = c.min_delay;
    // Equal bounds give a fixed delay without a draw, and a maximum below the minimum is treated
    // the same way.
    if (c.max_delay > c.min_delay) {
      std::uniform_int_distribution<Duration::rep> span(0, (c.max_delay - c.min_delay).count());
      delay += Duration(span(rng_));
    }
    // seq_ breaks ties, so datagrams due together arrive in send order, and it keeps the set from
    // merging two copies of one datagram.
    pending_.insert(Pending{now_ + delay, seq_++, d});
  }
}

int SimNetwork::add_timer_source(DeadlineFn deadline, FireFn fire) {
  timers_[next_timer_id_] = TimerSource{std::move(deadline), std::move(fire)};
  return next_timer_id_++;
}

void SimNetwork::remove_timer_source(int id) { timers_.erase(id); }

std::size_t SimNetwork::sent_count(const Endpoint& from, const Endpoint& to) const {
  return static_cast<std::size_t>(
      std::count_if(sent_.begin(), sent_.end(), [&](const Datagram& d) { return d.from == from && d.to == to; }));
}

bool SimNetwork::step(TimePoint limit) {
  std::optional<TimePoint> next;
  int timer_id = 0;
  for (auto& [id, t] : timers_) {
    auto d = t.deadline();
    if (d && (!next || *d < *next)) {
      next = d;
      timer_id = id;
    }
  }
  // A delivery wins a tie: with both due at 10 ms, the datagram arrives first and may still move
  // the deadline.
  const bool delivery_first = !pending_.empty() && (!next || pending_.begin()->at <= *next);
  if (delivery_first) {
    if (pending_.begin()->at > limit) return false;
    // Taken off the queue before the receiver runs, as the receiver may call send() and change the
    // set.
    Pending p = *pending_.begin();
    pending_.erase(pending_.begin());
    now_ = std::max(now_, p.at);
    auto r = receivers_.find(p.d.to);
    if (r == receivers_.end()) {
      ++dropped_;
      return true;
    }
    Receiver receiver = r->second;  // the receiver may unbind itself
    receiver(p.d.from, p.d.bytes);
    return true;
  }
  if (!next || *next > limit) return false;
  // Only a firing that moves the clock resets the count; deliveries in between do not.
  if (*next <= now_) {
    // A core that does not move its deadline when fired would spin here.
    if (++same_time_fires_ > 100000) throw std::runtime_error("a timer source keeps firing without moving its deadline");
  } else {
    same_time_fires_ = 0;
  }
  now_ = std::max(now_, *next);
  // Copied so that the callback may remove its own source while it runs.
  FireFn fire = timers_[timer_id].fire;
  fire(now_);
  return true;
}

void SimNetwork::run_until(TimePoint t) {
  while (step(t)) {
  }
  now_ = std::max(now_, t);
}

bool SimNetwork::run_until(const std::function<bool()>& pred, Duration limit) {
  const TimePoint end = now_ + limit;
  while (!pred()) {
    if (!step(end)) {
      // Nothing more is due by the end, so the clock jumps there and pred gets a last look.
      now_ = std::max(now_, end);
      return pred();
    }
  }
  return true;
}

}  // namespace zvk_testing::simnet
