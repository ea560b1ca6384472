/*
 * Builds event objects in memory and records posts instead of delivering them. Each create call
 * first checks whether its kind of creation is set to fail, then fills a new event from its
 * arguments and, for some kinds, from the shared state. That state, guarded by one mutex, also
 * holds the cursor, the flags per key code, the list of posts and the double-click interval.
 * Events themselves are not locked.
 */
#include "libs/platform/apple/events/events.h"

#include "libs/platform/apple/events/double_click.h"
#include "libs/platform/apple/events/events_state.h"

namespace platform::apple::events {

namespace detail {
// The state is allocated once and never destroyed, so it stays usable while other static objects
// are torn down at exit.
EventsState& state() {
  static EventsState& s = *new EventsState();
  return s;
}
}  // namespace detail

namespace {

// The lock is released on return, so the create functions can take it again. Reading the setting
// does not clear it: creation keeps failing until the setting changes.
bool fails(detail::Creation what) {
  auto& s = detail::state();
  std::lock_guard lock(s.mutex);
  return s.fail[static_cast<int>(what)];
}

Event* new_event(EventSource* source, std::uint32_t type) {
  auto* e = new Event();
  e->type = type;
  // Field 45 is filled in for every new event; a null source counts as the combined session, state
  // 0.
  e->fields[kFieldSourceStateId] = source ? source->state : kSourceStateCombinedSession;
  return e;
}

}  // namespace

EventSource* event_source_create(std::int32_t state) {
  if (fails(detail::Creation::Source)) return nullptr;
  return new EventSource(state);
}

Event* event_create(EventSource* source) {
  if (fails(detail::Creation::Empty)) return nullptr;
  auto* e = new_event(source, kEventNull);
  auto& s = detail::state();
  std::lock_guard lock(s.mutex);
  e->location = s.cursor;
  return e;
}

Event* keyboard_event_create(EventSource* source, std::uint16_t key_code, bool key_down) {
  if (fails(detail::Creation::Keyboard)) return nullptr;
  auto* e = new_event(source, key_down ? kEventKeyDown : kEventKeyUp);
  e->key_code = key_code;
  e->key_down = key_down;
  auto& s = detail::state();
  std::lock_guard lock(s.mutex);
  // A lookup that finds nothing leaves the flags at 0 and adds no entry. Key down and key up of
  // one code start with the same flags.
  if (auto it = s.keyboard_flags.find(key_code); it != s.keyboard_flags.end()) e->flags = it->second;
  return e;
}

Event* mouse_event_create(EventSource* source, std::uint32_t type, Point position, std::uint32_t button) {
  if (fails(detail::Creation::Mouse)) return nullptr;
  auto* e = new_event(source, type);
  e->location = position;
  e->mouse_button = button;
  return e;
}

Event* scroll_wheel_event_create(EventSource* source, std::uint32_t units, std::uint32_t wheel_count,
                                 std::int32_t wheel1, std::int32_t wheel2, std::int32_t wheel3) {
  if (fails(detail::Creation::Scroll)) return nullptr;
  auto* e = new_event(source, kEventScrollWheel);
  e->scroll_units = units;
  e->wheel_count = wheel_count;
  // All three wheel values are stored, whatever wheel_count says.
  e->wheel[0] = wheel1;
  e->wheel[1] = wheel2;
  e->wheel[2] = wheel3;
  return e;
}

Point event_location(const Event* event) { return event ? event->location : Point{}; }

std::uint64_t event_flags(const Event* event) { return event ? event->flags : 0; }

void event_set_flags(Event* event, std::uint64_t flags) {
  if (event) event->flags = flags;
}

std::int64_t event_integer_field(const Event* event, std::uint32_t field) {
  if (!event) return 0;
  // Uses find because reading must not add the field; an absent field and one set to 0 both read
  // as 0.
  auto it = event->fields.find(field);
  return it == event->fields.end() ? 0 : it->second;
}

void event_set_integer_field(Event* event, std::uint32_t field, std::int64_t value) {
  if (event) event->fields[field] = value;
}

void event_post(std::uint32_t tap_location, const Event* event) {
  if (!event) return;
  // Copies the values before taking the lock, so the event can be changed, posted again or
  // released afterwards without altering this record.
  detail::PostedEvent p;
  p.location = tap_location;
  p.type = event->type;
  p.key_code = event->key_code;
  p.key_down = event->key_down;
  p.flags = event->flags;
  p.fields = event->fields;
  p.position = event->location;
  p.mouse_button = event->mouse_button;
  p.scroll_units = event->scroll_units;
  p.wheel_count = event->wheel_count;
  for (int i = 0; i < 3; ++i) p.wheel[i] = event->wheel[i];
  auto& s = detail::state();
  std::lock_guard lock(s.mutex);
  // Posts are kept in call order, which the taps' main-loop turn relies on when it resumes by
  // index.
  s.posted.push_back(std::move(p));
}

std::optional<double> double_click_interval_seconds() {
  auto& s = detail::state();
  std::lock_guard lock(s.mutex);
  // Empty when no interval has been provided, which callers must tell apart from an interval of
  // zero.
  return s.double_click_seconds;
}

}  // namespace platform::apple::events
