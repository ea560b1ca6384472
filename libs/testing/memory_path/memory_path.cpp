/*
 * Joins two Side objects so that what one sends is posted to the other's strand, at once or after
 * a drawn delay. Handlers and the early_ queue are touched only on the owning strand, while the
 * state, the cut flag and the send count are atomics. Nothing arrives until the executor's context
 * runs.
 */
#include "libs/testing/memory_path/memory_path.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <random>
#include <vector>

namespace zvk_testing::memory_path {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Both sides draw from one generator under mu, so a seed repeats a run only if the sends come in
// the same order.
struct Shared {
  std::mutex mu;
  std::mt19937_64 rng;
  MemoryPathOptions options;
};

class Side final : public MemoryPath, public std::enable_shared_from_this<Side> {
 public:
  Side(asio::any_io_executor ex, std::shared_ptr<Shared> shared)
      : strand_(asio::make_strand(ex)), shared_(std::move(shared)), state_(shared_->options.initial) {}

  // Weak, so that the two sides do not keep each other alive. Sends to a side that is gone are
  // counted and then dropped.
  std::weak_ptr<Side> peer;

  asio::any_io_executor executor() const override { return strand_; }
  PathState state() const override { return state_.load(); }

  void send(std::span<const std::uint8_t> datagram) override {
    const PathState s = state_.load();
    if (cut_.load() || (s != PathState::Connected && s != PathState::Disconnected)) return;
    // Counts datagrams that pass the cut and state checks, including those the loss draw then
    // drops.
    ++sent_;
    auto to = peer.lock();
    if (!to) return;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(shared_->mu);
      std::uniform_real_distribution<double> u(0.0, 1.0);
      // With loss 0 no number is drawn. Draws lie from 0 up to 1, so a loss of 0.25 drops about
      // one datagram in four.
      if (shared_->options.loss > 0 && u(shared_->rng) < shared_->options.loss) return;
      const auto& o = shared_->options;
      delay = o.min_delay;
      if (o.max_delay > o.min_delay) {
        // Both ends are included: a minimum of 2 ms and a maximum of 5 ms add 0 to 3 ms. A later
        // datagram with a smaller draw can overtake an earlier one.
        std::uniform_int_distribution<long> span(0, (o.max_delay - o.min_delay).count());
        delay += std::chrono::milliseconds(span(shared_->rng));
      }
    }
    // The span is the caller's memory and delivery happens after send returns, so the bytes are
    // copied.
    Bytes bytes(datagram.begin(), datagram.end());
    if (delay.count() == 0) {
      asio::post(to->strand_, [to, bytes = std::move(bytes)] { to->deliver(bytes); });
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(to->strand_, delay);
    // The handler holds the timer, because destroying it would cancel the wait and so deliver too
    // early.
    timer->async_wait([to, timer, bytes = std::move(bytes)](boost::system::error_code) { to->deliver(bytes); });
  }

  void on_receive(ReceiveHandler handler) override {
    auto self = shared_from_this();
    asio::post(strand_, [self, handler = std::move(handler)]() mutable {
      self->receive_ = std::move(handler);
      // Datagrams that came before a handler was set are handed over in order of arrival. An empty
      // handler leaves them queued for a later one.
      while (self->receive_ && !self->early_.empty()) {
        Bytes b = std::move(self->early_.front());
        self->early_.pop_front();
        self->receive_(b);
      }
    });
  }

  void on_state(StateHandler handler) override {
    auto self = shared_from_this();
    asio::post(strand_, [self, handler = std::move(handler)]() mutable {
      self->state_handler_ = std::move(handler);
      // Reports the current state first, so a handler set after the path connected still learns of
      // it.
      if (self->state_handler_) self->state_handler_(self->state_.load());
    });
  }

  void close() override { set_state(PathState::Closed); }

  void set_state(PathState s) override {
    auto self = shared_from_this();
    asio::post(strand_, [self, s] {
      const PathState old = self->state_.load();
      // Closed is final, and repeating the current state tells the handler nothing. Failed may
      // still change.
      if (old == s || old == PathState::Closed) return;
      self->state_.store(s);
      if (self->state_handler_) self->state_handler_(s);
    });
  }
  void set_cut(bool cut) override { cut_.store(cut); }
  std::size_t sent() const override { return sent_.load(); }

 private:
  void deliver(const Bytes& b) {
    // Checked again on arrival, since the side may have closed or failed while the datagram was
    // under way.
    const PathState s = state_.load();
    if (s == PathState::Closed || s == PathState::Failed) return;
    if (receive_) {
      receive_(b);
    } else if (early_.size() < 64) {
      // At most 64 datagrams wait for a handler; further ones are dropped.
      early_.push_back(b);
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<Shared> shared_;
  std::atomic<PathState> state_;
  std::atomic<bool> cut_{false};
  std::atomic<std::size_t> sent_{0};
  ReceiveHandler receive_;
  StateHandler state_handler_;
  std::deque<Bytes> early_;
};

}  // namespace

std::pair<std::shared_ptr<MemoryPath>, std::shared_ptr<MemoryPath>> make_memory_path_pair(
    asio::any_io_executor executor, MemoryPathOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->rng.seed(options.seed);
  // The options must be in place before the sides are built, because each constructor reads its
  // initial state from them.
  shared->options = options;
  auto a = std::make_shared<Side>(executor, shared);
  auto b = std::make_shared<Side>(executor, shared);
  a->peer = b;
  b->peer = a;
  return {a, b};
}

}  // namespace zvk_testing::memory_path
