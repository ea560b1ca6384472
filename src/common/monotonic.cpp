/*
 * Reads the steady clock, or a function that a scope has put in its place.
 */
#include "src/common/monotonic.h"

#include <mutex>
#include <utility>

namespace vodozarezuv::common {

namespace {

struct ClockCell {
  std::mutex mutex;
  MonotonicNow now;
};

ClockCell& clock_cell() {
  static ClockCell& cell = *new ClockCell();
  return cell;
}

}  // namespace

MonotonicClock::time_point monotonic_now() {
  MonotonicNow now;
  {
    std::lock_guard lock(clock_cell().mutex);
    // Copied under the lock but called after it is released, so a slow clock function does not
    // hold up other readers.
    now = clock_cell().now;
  }
  return now ? now() : MonotonicClock::now();
}

ScopedMonotonicClock::ScopedMonotonicClock(MonotonicNow now) {
  std::lock_guard lock(clock_cell().mutex);
  previous_ = std::exchange(clock_cell().now, std::move(now));
}

ScopedMonotonicClock::~ScopedMonotonicClock() {
  std::lock_guard lock(clock_cell().mutex);
  clock_cell().now = std::move(previous_);
}

}  // namespace vodozarezuv::common
