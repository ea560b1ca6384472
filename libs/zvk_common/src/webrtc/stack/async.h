#pragma once
// Asynchronous primitives that coroutines on different threads and executors
// share: a lock, a counting semaphore, a value watch and an unbounded queue.
// None of them blocks a thread, and every wait may be cancelled (a deadline
// racing it, or the coroutine's own cancellation) without losing what it waits
// for: a cancelled lock takes no ownership, a cancelled receive takes no item.
//
// Racing a wait against a timer with awaitable operators drops the loser's
// value when both finish together: keep a won permit or item by side effect
// (the racing branch stores it) rather than in the branch's result.
//
// Coroutines that race waits must run on a strand when the executor has
// several threads: asio's parallel waits do not guard themselves.
//
// Each waiter parks on a one-slot concurrent channel and resumes on its own
// executor, where it waited. Wake-ups are sent outside our own
// mutex because a channel may resume its receiver inline. Inside a wait
// nothing is awaited but the channel itself: a cancelled coroutine throws at
// its next co_await, and the throw must find the bookkeeping consistent.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zvk_common::webrtc::stack {

namespace detail {

using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using SignalPtr = std::shared_ptr<Signal>;

// Signals live on a context that is never run and never destroyed: a
// signal may be dropped after the context of the coroutine that waited on it
// is gone, and a channel must not outlive its context. The waiter resumes on
// its own executor all the same (the handler's, not the channel's).
inline boost::asio::any_io_executor signal_home() {
  static boost::asio::io_context& home = *new boost::asio::io_context();
  return home.get_executor();
}

inline SignalPtr new_signal() { return std::make_shared<Signal>(signal_home(), 1); }

inline void wake(const SignalPtr& s) { s->try_send(boost::system::error_code{}); }

inline bool is_cancelled(const boost::asio::cancellation_state& cs) {
  return cs.cancelled() != boost::asio::cancellation_type::none;
}

template <class List>
bool remove_signal(List& list, const SignalPtr& s) {
  auto it = std::find(list.begin(), list.end(), s);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

}  // namespace detail

// Counting semaphore; a permit is handed to the longest waiter. close() fails
// every waiter and every later acquire.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : permits_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  enum class Acquire { Acquired, Cancelled, Closed };

  boost::asio::awaitable<Acquire> acquire() {
    detail::SignalPtr s;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return Acquire::Closed;
      if (permits_ > 0 && waiters_.empty()) {
        --permits_;
        co_return Acquire::Acquired;
      }
    }
    s = detail::new_signal();
    bool stop = detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state);
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return Acquire::Closed;
      if (permits_ > 0 && waiters_.empty()) {
        --permits_;
        co_return Acquire::Acquired;
      }
      if (stop) co_return Acquire::Cancelled;
      waiters_.push_back(s);
    }
    bool woken = false;
    try {
      auto [ec] = co_await s->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      woken = !ec;
    } catch (const boost::system::system_error&) {
      // cancelled before the wait began
    }
    std::unique_lock lock(mutex_);
    if (!woken && detail::remove_signal(waiters_, s)) co_return Acquire::Cancelled;
    // Not in the list any more: release() granted us a permit or close() ran.
    if (granted_.erase_one(s)) {
      if (woken) co_return Acquire::Acquired;
      lock.unlock();
      release();  // granted while we were being cancelled: pass it on
      co_return Acquire::Cancelled;
    }
    co_return Acquire::Closed;
  }

  bool try_acquire() {
    std::lock_guard lock(mutex_);
    if (closed_ || permits_ == 0 || !waiters_.empty()) return false;
    --permits_;
    return true;
  }

  void release() {
    detail::SignalPtr s;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        ++permits_;
        return;
      }
      s = waiters_.front();
      waiters_.pop_front();
      granted_.add(s);
    }
    detail::wake(s);
  }

  void close() {
    std::deque<detail::SignalPtr> woken;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      woken.swap(waiters_);
    }
    for (auto& s : woken) detail::wake(s);
  }

  std::size_t available() const {
    std::lock_guard lock(mutex_);
    return permits_;
  }

 private:
  struct Granted {
    std::vector<detail::SignalPtr> list;
    void add(detail::SignalPtr s) { list.push_back(std::move(s)); }
    bool erase_one(const detail::SignalPtr& s) { return detail::remove_signal(list, s); }
  };

  mutable std::mutex mutex_;
  std::size_t permits_;
  bool closed_ = false;
  std::deque<detail::SignalPtr> waiters_;
  Granted granted_;
};

// An asynchronous lock: a semaphore of one permit with a scoped holder.
template <class T>
class AsyncLock {
 public:
  template <class... Args>
  explicit AsyncLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* owner) : owner_(owner) {}
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        reset();
        owner_ = std::exchange(o.owner_, nullptr);
      }
      return *this;
    }
    ~Guard() { reset(); }
    explicit operator bool() const { return owner_ != nullptr; }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    void reset() {
      if (owner_) std::exchange(owner_, nullptr)->sem_.release();
    }

   private:
    AsyncLock* owner_ = nullptr;
  };

  // An empty guard when the wait was cancelled.
  boost::asio::awaitable<Guard> lock() {
    auto r = co_await sem_.acquire();
    co_return r == AsyncSemaphore::Acquire::Acquired ? Guard(this) : Guard();
  }
  Guard try_lock() { return sem_.try_acquire() ? Guard(this) : Guard(); }

 private:
  AsyncSemaphore sem_{1};
  T value_;
};

// A watched value: one sending side, any number of receivers, each of which
// remembers the version it saw last.
template <class T>
class Watch {
  struct State {
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool sender_gone = false;
    std::size_t receivers = 0;
    std::vector<detail::SignalPtr> waiters;
    explicit State(T v) : value(std::move(v)) {}
  };

 public:
  enum class Wait { Changed, Cancelled, SenderGone };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) { attach(); }
    Receiver(const Receiver& o) : state_(o.state_), seen_(o.seen_) { attach(); }
    Receiver& operator=(const Receiver& o) {
      if (this != &o) {
        detach();
        state_ = o.state_;
        seen_ = o.seen_;
        attach();
      }
      return *this;
    }
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        detach();
        state_ = std::move(o.state_);
        seen_ = o.seen_;
      }
      return *this;
    }
    ~Receiver() { detach(); }

    // The current value, marked as seen.
    T borrow_and_update() {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
      return state_->value;
    }
    T borrow() const {
      std::lock_guard lock(state_->mutex);
      return state_->value;
    }

    // Waits for a value newer than the one seen last (at once when there is one).
    boost::asio::awaitable<Wait> changed() {
      auto s = detail::new_signal();
      bool stop = detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state);
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return Wait::Changed;
        }
        if (state_->sender_gone) co_return Wait::SenderGone;
        if (stop) co_return Wait::Cancelled;
        state_->waiters.push_back(s);
      }
      bool woken = false;
    try {
      auto [ec] = co_await s->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      woken = !ec;
    } catch (const boost::system::system_error&) {
      // cancelled before the wait began
    }
      std::lock_guard lock(state_->mutex);
      if (state_->version != seen_) {
        seen_ = state_->version;
        co_return Wait::Changed;
      }
      if (!woken) {
        detail::remove_signal(state_->waiters, s);
        co_return Wait::Cancelled;
      }
      co_return state_->sender_gone ? Wait::SenderGone : Wait::Cancelled;
    }

   private:
    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->receivers;
    }
    void detach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }
    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
  };

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        drop();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { drop(); }

    // False, and nothing stored, when no receiver is left.
    bool send(T value) {
      std::vector<detail::SignalPtr> woken;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) return false;
        state_->value = std::move(value);
        ++state_->version;
        woken.swap(state_->waiters);
      }
      for (auto& s : woken) detail::wake(s);
      return true;
    }
    // Stores `value` only while keep(current) is true; false when not stored.
    template <class Keep>
    bool send_if(Keep keep, T value) {
      std::vector<detail::SignalPtr> woken;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0 || !keep(state_->value)) return false;
        state_->value = std::move(value);
        ++state_->version;
        woken.swap(state_->waiters);
      }
      for (auto& s : woken) detail::wake(s);
      return true;
    }
    std::size_t receiver_count() const {
      std::lock_guard lock(state_->mutex);
      return state_->receivers;
    }

   private:
    void drop() {
      if (!state_) return;
      std::vector<detail::SignalPtr> woken;
      {
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
        woken.swap(state_->waiters);
      }
      for (auto& s : woken) detail::wake(s);
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(T initial) {
    auto s = std::make_shared<State>(std::move(initial));
    return {Sender(s), Receiver(s)};
  }
};

// An unbounded queue; it ends (receive gives nothing) once every sender is
// gone and what was sent has been read, or when the receiver closes it.
template <class T>
class Queue {
  struct State {
    std::mutex mutex;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_gone = false;
    std::vector<detail::SignalPtr> waiters;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { attach(); }
    Sender(const Sender& o) : state_(o.state_) { attach(); }
    Sender& operator=(const Sender& o) {
      if (this != &o) {
        drop();
        state_ = o.state_;
        attach();
      }
      return *this;
    }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        drop();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Sender() { drop(); }

    // False when the receiving side is gone; the item is dropped.
    bool send(T item) {
      std::vector<detail::SignalPtr> woken;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone) return false;
        state_->items.push_back(std::move(item));
        woken.swap(state_->waiters);
      }
      for (auto& s : woken) detail::wake(s);
      return true;
    }
    explicit operator bool() const { return state_ != nullptr; }

   private:
    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    void drop() {
      if (!state_) return;
      std::vector<detail::SignalPtr> woken;
      {
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) woken.swap(state_->waiters);
      }
      for (auto& s : woken) detail::wake(s);
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        close();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    enum class Status { Item, Ended, Cancelled };

    // The next item, or Ended, or Cancelled (nothing taken).
    boost::asio::awaitable<std::pair<Status, std::optional<T>>> receive() {
      for (;;) {
        auto s = detail::new_signal();
        bool stop = detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state);
        {
          std::lock_guard lock(state_->mutex);
          if (auto r = take_locked()) co_return std::move(*r);
          if (stop) co_return std::pair{Status::Cancelled, std::optional<T>{}};
          state_->waiters.push_back(s);
        }
        bool woken = false;
    try {
      auto [ec] = co_await s->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      woken = !ec;
    } catch (const boost::system::system_error&) {
      // cancelled before the wait began
    }
        if (!woken) {
          std::lock_guard lock(state_->mutex);
          detail::remove_signal(state_->waiters, s);
          co_return std::pair{Status::Cancelled, std::optional<T>{}};
        }
      }
    }

    // Without waiting: an item, Ended, or Cancelled meaning "nothing yet".
    std::pair<Status, std::optional<T>> try_receive() {
      std::lock_guard lock(state_->mutex);
      if (auto r = take_locked()) return std::move(*r);
      return {Status::Cancelled, std::nullopt};
    }

    void close() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      state_->items.clear();
      state_.reset();
    }
    explicit operator bool() const { return state_ != nullptr; }

   private:
    std::optional<std::pair<Status, std::optional<T>>> take_locked() {
      if (!state_->items.empty()) {
        std::optional<T> item(std::move(state_->items.front()));
        state_->items.pop_front();
        return std::pair{Status::Item, std::move(item)};
      }
      if (state_->senders == 0) return std::pair{Status::Ended, std::optional<T>{}};
      return std::nullopt;
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace zvk_common::webrtc::stack
