/*
 * Decides through one guarded state whether a log record is due and how many ticks it stands for,
 * and formats that number.
 */
#include "libs/zvk_common/src/log/throttle.h"

namespace zvk_common::log {

std::pair<bool, std::uint64_t> LogThrottle::tick_at(MonoClock::time_point now) {
  return state_.with([&](State& s) -> std::pair<bool, std::uint64_t> {
    s.count += 1;
    bool due = !s.last_emitted;
    if (!due) {
      auto elapsed = now - *s.last_emitted;
      if (elapsed < MonoClock::duration::zero()) elapsed = MonoClock::duration::zero();
      due = elapsed >= window_;
    }
    if (!due) return {false, 0};
    s.last_emitted = now;
    std::uint64_t count = s.count;
    // The count restarts only on an emit, so nine suppressed ticks and the next due one report 10.
    s.count = 0;
    return {true, count};
  });
}

std::string with_count(std::string text, std::uint64_t count) {
  if (count >= 2) text += " (x" + std::to_string(count) + ")";
  return text;
}

}  // namespace zvk_common::log
