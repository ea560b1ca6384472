#pragma once
// Stand-in for the event sources and events of a Mac's window server, with the
// calls the input side and privacy mode make on them (the counterparts of
// CGEventSourceCreate, CGEventCreate, CGEventCreateKeyboardEvent,
// CGEventCreateMouseEvent, CGEventCreateScrollWheelEvent2, CGEventGetLocation,
// CGEventGetFlags/SetFlags, CGEventGet/SetIntegerValueField and CGEventPost).
//
// Sources and events are reference-counted objects (object.h): every create
// hands the caller one reference. An event remembers the state of the source
// it was made from in integer field 45 (the source state id): 1 for hardware
// input (the HID system state), 0 for the combined session state.
//
// Nothing reaches a real window server: a post is recorded with its tap
// location, and tests read the records (zvk_testing::apple, events_control.h),
// set the flags a new keyboard event starts with per key code, the cursor
// position, and make any kind of creation return null.

#include <cstdint>
#include <map>

#include "libs/platform/apple/events/object.h"

namespace platform::apple::events {

inline constexpr std::int32_t kSourceStateCombinedSession = 0;
inline constexpr std::int32_t kSourceStateHidSystem = 1;

inline constexpr std::uint32_t kFieldSourceUserData = 42;
inline constexpr std::uint32_t kFieldSourceStateId = 45;

// Event types.
inline constexpr std::uint32_t kEventNull = 0;
inline constexpr std::uint32_t kEventLeftMouseDown = 1;
inline constexpr std::uint32_t kEventLeftMouseUp = 2;
inline constexpr std::uint32_t kEventRightMouseDown = 3;
inline constexpr std::uint32_t kEventRightMouseUp = 4;
inline constexpr std::uint32_t kEventMouseMoved = 5;
inline constexpr std::uint32_t kEventKeyDown = 10;
inline constexpr std::uint32_t kEventKeyUp = 11;
inline constexpr std::uint32_t kEventScrollWheel = 22;

// Tap locations.
inline constexpr std::uint32_t kTapHid = 0;
inline constexpr std::uint32_t kTapSession = 1;
inline constexpr std::uint32_t kTapAnnotatedSession = 2;

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

class EventSource : public Object {
 public:
  explicit EventSource(std::int32_t state) : state(state) {}
  const std::int32_t state;
};

class Event : public Object {
 public:
  std::uint32_t type = kEventNull;
  std::uint16_t key_code = 0;
  bool key_down = false;
  std::uint64_t flags = 0;
  std::map<std::uint32_t, std::int64_t> fields;
  Point location;
  std::uint32_t mouse_button = 0;
  std::uint32_t scroll_units = 0;
  std::uint32_t wheel_count = 0;
  std::int32_t wheel[3] = {0, 0, 0};
};

// Null when a test made source creation fail.
EventSource* event_source_create(std::int32_t state);

// An empty event at the cursor position. The source may be null.
Event* event_create(EventSource* source);
// A key event whose flags are the ones the test set for the key code (0 unless set).
Event* keyboard_event_create(EventSource* source, std::uint16_t key_code, bool key_down);
Event* mouse_event_create(EventSource* source, std::uint32_t type, Point position, std::uint32_t button);
Event* scroll_wheel_event_create(EventSource* source, std::uint32_t units, std::uint32_t wheel_count,
                                 std::int32_t wheel1, std::int32_t wheel2, std::int32_t wheel3);

Point event_location(const Event* event);
std::uint64_t event_flags(const Event* event);
void event_set_flags(Event* event, std::uint64_t flags);
// 0 for a field never set.
std::int64_t event_integer_field(const Event* event, std::uint32_t field);
void event_set_integer_field(Event* event, std::uint32_t field, std::int64_t value);

// Records a copy of the event as it is now, with the location; the caller
// keeps its reference.
void event_post(std::uint32_t tap_location, const Event* event);

}  // namespace platform::apple::events
