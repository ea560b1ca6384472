#pragma once
// Test controls of the event stand-in: what new events start with, which
// creations fail, what was posted, and the double-click interval.

#include <cstdint>
#include <optional>
#include <vector>

#include "libs/platform/apple/events/events_state.h"

namespace zvk_testing::apple {

using platform::apple::events::detail::Creation;
using platform::apple::events::detail::PostedEvent;

// Flags a new keyboard event for this key code starts with.
void set_keyboard_event_flags(std::uint16_t key_code, std::uint64_t flags);
// Where an empty event (and so the cursor) lies.
void set_cursor_position(platform::apple::events::Point position);
// Creations of this kind return null while set.
void fail_creation(Creation what, bool fail = true);

std::vector<PostedEvent> posted_events();
void clear_posted_events();

// nullopt: AppKit's class is missing; else its interval in seconds.
void set_double_click_interval(std::optional<double> seconds);

}  // namespace zvk_testing::apple
