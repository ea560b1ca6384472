#pragma once
// Locks that the system calls poisoned: a holder that leaves by an exception
// poisons the lock, and the next one to take it aborts with the lock's message.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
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
    PoisonOnThrow guard{poisoned_};
    return std::forward<F>(f)(value_);
  }

  T copy() {
    return read([](const T& v) { return v; });
  }

 private:
  struct PoisonOnThrow {
    bool& flag;
    int count = std::uncaught_exceptions();
    ~PoisonOnThrow() {
      if (std::uncaught_exceptions() > count) flag = true;
    }
  };

  const char* message_;
  std::shared_mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace zvk_common
