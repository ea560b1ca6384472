#pragma once
// Locks that the system calls poisoned: a holder that leaves by an exception
// poisons the lock, and the next one to take it aborts with the lock's message.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

namespace zvk_common {

[[noreturn]] inline void poisoned_abort(const char* message) {
  std::fprintf(stderr, "fatal: %s\n", message);
  std::abort();
}

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(const char* poison_message, Args&&... args)
      : message_(poison_message), value_(std::forward<Args>(args)...) {}

  // Runs f(T&) under the lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::unique_lock lock(mutex_);
    if (poisoned_) poisoned_abort(message_);
    PoisonOnThrow guard{poisoned_};
    return std::forward<F>(f)(value_);
  }

  bool poisoned() {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

  // A hold of the lock across several steps for callers that report a
  // poisoned lock as an error instead of aborting. Leaving by an exception
  // while the hold lives poisons the lock, as with().
  class Hold {
   public:
    Hold(Hold&& o) noexcept
        : lock_(std::move(o.lock_)), owner_(std::exchange(o.owner_, nullptr)), count_(o.count_) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (owner_ && std::uncaught_exceptions() > count_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    Hold(std::unique_lock<std::mutex> lock, Guarded* owner)
        : lock_(std::move(lock)), owner_(owner), count_(std::uncaught_exceptions()) {}
    std::unique_lock<std::mutex> lock_;
    Guarded* owner_;
    int count_;
  };

  // The hold, or nothing when an earlier holder poisoned the lock.
  std::optional<Hold> try_hold() {
    std::unique_lock lock(mutex_);
    if (poisoned_) return std::nullopt;
    return Hold(std::move(lock), this);
  }

  const char* poison_message() const { return message_; }

 private:
  struct PoisonOnThrow {
    bool& flag;
    int count = std::uncaught_exceptions();
    ~PoisonOnThrow() {
      if (std::uncaught_exceptions() > count) flag = true;
    }
  };

  const char* message_;
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

template <class T>
class RwGuarded {
 public:
  template <class... Args>
  explicit RwGuarded(const char* poison_message, Args&&... args)
      : message_(poison_message), value_(std::forward<Args>(args)...) {}

  template <class F>
  decltype(auto) read(F&& f) {
    std::shared_lock lock(mutex_);
    if (poisoned_) poisoned_abort(message_);
    return std::forward<F>(f)(std::as_const(value_));
  }

  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    if (poisoned_) poisoned_abort(message_);
    WriteGuard guard{*this};
    return std::forward<F>(f)(value_);
  }

  T copy() {
    return read([](const T& v) { return v; });
  }

  // As read(), and `f` also gets the number of writes so far: a reader that
  // keeps something made from the value knows it is still current when the
  // number has not moved.
  template <class F>
  decltype(auto) read_with_generation(F&& f) {
    std::shared_lock lock(mutex_);
    if (poisoned_) poisoned_abort(message_);
    return std::forward<F>(f)(std::as_const(value_), generation_);
  }

  // A hook called under the write lock at the end of every write with the
  // new value, and with nullptr when the write poisoned the lock; it lets a
  // reader keep a lock-free copy in step. It is called once at once with the
  // current value. The hook must not throw and must not take this lock.
  using WriteHook = void (*)(const T*);
  void set_write_hook(WriteHook hook) {
    std::unique_lock lock(mutex_);
    hook_ = hook;
    if (hook_) hook_(poisoned_ ? nullptr : &value_);
  }

 private:
  struct WriteGuard {
    RwGuarded& owner;
    int count = std::uncaught_exceptions();
    ~WriteGuard() {
      ++owner.generation_;
      const bool failed = std::uncaught_exceptions() > count;
      if (failed) owner.poisoned_ = true;
      if (owner.hook_) owner.hook_(failed ? nullptr : &owner.value_);
    }
  };

  const char* message_;
  std::shared_mutex mutex_;
  bool poisoned_ = false;
  WriteHook hook_ = nullptr;
  std::uint64_t generation_ = 0;  // writes so far
  T value_;
};

}  // namespace zvk_common
