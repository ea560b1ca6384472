#pragma once
// Stand-in for the AppKit double-click interval (NSEvent's class property
// doubleClickInterval, reached through the Objective-C runtime): nothing when
// the class is not there, else the interval in seconds. This machine has no
// AppKit, so the class is missing unless a test provides it
// (zvk_testing::apple::set_double_click_interval).

#include <optional>

namespace platform::apple::events {

std::optional<double> double_click_interval_seconds();

}  // namespace platform::apple::events
