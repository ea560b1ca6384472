#pragma once
// The event stand-in's state, shared with its test controls (libs/testing/apple).
// Not for product code.

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "libs/platform/apple/events/events.h"

namespace platform::apple::events::detail {

// A posted event as it was when posted.
struct PostedEvent {
  std::uint32_t location = 0;
  std::uint32_t type = 0;
  std::uint16_t key_code = 0;
  bool key_down = false;
  std::uint64_t flags = 0;
  std::map<std::uint32_t, std::int64_t> fields;
  Point position;
  std::uint32_t mouse_button = 0;
  std::uint32_t scroll_units = 0;
  std::uint32_t wheel_count = 0;
  std::int32_t wheel[3] = {0, 0, 0};

  std::int64_t field(std::uint32_t f) const {
    auto it = fields.find(f);
    return it == fields.end() ? 0 : it->second;
  }
};

enum class Creation { Source, Empty, Keyboard, Mouse, Scroll };

struct EventsState {
  std::mutex mutex;
  std::unordered_map<std::uint16_t, std::uint64_t> keyboard_flags;
  Point cursor;
  bool fail[5] = {false, false, false, false, false};
  std::vector<PostedEvent> posted;
  std::optional<double> double_click_seconds;
};

EventsState& state();

}  // namespace platform::apple::events::detail
