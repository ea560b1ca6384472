#pragma once
// LogThrottle: one static object per call site that lets at most one record
// through per window. The record that is let through after suppressed ones
// carries their number: "text (xN)".
//
//   static LogThrottle site{std::chrono::seconds(30)};
//   if (auto [emit, count] = site.tick(); emit)
//     LOG_WARN(target, "{}", with_count("text", count));
//
// The tick comes before the level gate, so a site's window runs even while
// its level is filtered out.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "libs/zvk_common/src/base/guarded.h"

namespace zvk_common::log {

using MonoClock = std::chrono::steady_clock;

class LogThrottle {
 public:
  explicit LogThrottle(MonoClock::duration window) : window_(window) {}

  // Counts one occurrence now; returns (emit, count). count means nothing
  // when emit is false.
  std::pair<bool, std::uint64_t> tick() { return tick_at(MonoClock::now()); }
  std::pair<bool, std::uint64_t> tick_at(MonoClock::time_point now);

  MonoClock::duration window() const { return window_; }

 private:
  struct State {
    std::uint64_t count = 0;
    std::optional<MonoClock::time_point> last_emitted;
  };
  Guarded<State> state_{"LogThrottle lock is poisoned"};
  MonoClock::duration window_;
};

// The emitted text: plain for a count of 1, else followed by " (xN)".
std::string with_count(std::string text, std::uint64_t count);

}  // namespace zvk_common::log
