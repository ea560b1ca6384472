#include "libs/testing/apple/events_control.h"

namespace zvk_testing::apple {

namespace ev = platform::apple::events;

void set_keyboard_event_flags(std::uint16_t key_code, std::uint64_t flags) {
  auto& s = ev::detail::state();
  std::lock_guard lock(s.mutex);
  s.keyboard_flags[key_code] = flags;
}

void set_cursor_position(ev::Point position) {
  auto& s = ev::detail::state();
  std::lock_guard lock(s.mutex);
  s.cursor = position;
}

void fail_creation(Creation what, bool fail) {
  auto& s = ev::detail::state();
  std::lock_guard lock(s.mutex);
  s.fail[static_cast<int>(what)] = fail;
}

std::vector<PostedEvent> posted_events() {
  auto& s = ev::detail::state();
  std::lock_guard lock(s.mutex);
  // Returns a copy made under the lock, so later posts or a clear do not touch it.
  return s.posted;
}

void clear_posted_events() {
  auto& s = ev::detail::state();
  std::lock_guard lock(s.mutex);
  s.posted.clear();
}

void set_double_click_interval(std::optional<double> seconds) {
  auto& s = ev::detail::state();
  std::lock_guard lock(s.mutex);
  s.double_click_seconds = seconds;
}

}  // namespace zvk_testing::apple
