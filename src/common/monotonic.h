#pragma once
// The monotonic clock of the network tests, replaceable by tests so that the
// 60 s discovery interval and the attempt timings run in virtual time.

#include <chrono>
#include <functional>

namespace vodozarezuv::common {

using MonotonicClock = std::chrono::steady_clock;
using MonotonicNow = std::function<MonotonicClock::time_point()>;

MonotonicClock::time_point monotonic_now();

// Replaces the clock for the life of the scope. Not for concurrent replacement.
class ScopedMonotonicClock {
 public:
  explicit ScopedMonotonicClock(MonotonicNow now);
  ~ScopedMonotonicClock();
  ScopedMonotonicClock(const ScopedMonotonicClock&) = delete;
  ScopedMonotonicClock& operator=(const ScopedMonotonicClock&) = delete;

 private:
  MonotonicNow previous_;
};

}  // namespace vodozarezuv::common
