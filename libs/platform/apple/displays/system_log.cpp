/*
 * Formats log lines into the shared display state and computes the absolute time from the main
 * queue's clock.
 */
#include "libs/platform/apple/displays/system_log.h"

#include <cstdio>
#include <string>

#include "libs/platform/apple/displays/displays_state.h"
#include "libs/platform/apple/main_queue/main_queue.h"

namespace platform::apple::displays {

namespace {

// Seconds from 2001-01-01 (the absolute-time epoch) to 2026-01-01, so the
// values look like a Mac's.
constexpr double kAbsoluteTimeBase = 788'918'400.0;

}  // namespace

void ns_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses up its argument list, so the writing pass needs a copy.
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string line;
  if (n > 0) {
    // One extra character makes room for the terminating zero, then is cut off: "abc" is sized to
    // 4 and back to 3. An empty or failed format is still logged, as an empty line.
    line.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(line.data(), line.size(), format, again);
    line.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  std::fprintf(stderr, "NSLog: %s\n", line.c_str());
  auto& s = detail::state();
  std::lock_guard lock(s.mutex);
  s.log_lines.push_back(std::move(line));
}

double absolute_time_get_current() {
  auto since = main_queue::MainQueueClock::now().time_since_epoch();
  return kAbsoluteTimeBase + std::chrono::duration<double>(since).count();
}

}  // namespace platform::apple::displays
