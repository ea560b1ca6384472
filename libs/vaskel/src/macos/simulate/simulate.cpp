/*
 * Turns key, button, pointer and wheel requests into macOS events and posts them at one tap
 * location. init_synthesis has to succeed first: it creates the event source shared by the whole
 * process and fixes the location, and posting returns an error until then. A post retains the
 * shared source, hands that reference to build_synthesized_event, which gives it up again, then
 * posts the built event and releases it. Key events get their flags adjusted between creation and
 * posting. Key events that cannot be built are counted by kind and cause and logged at a limited
 * rate.
 */
#include "libs/vaskel/src/macos/simulate/simulate.h"

#include <array>
#include <atomic>
#include <limits>
#include <mutex>

#include "libs/zvk_common/src/log/log.h"

namespace vaskel::macos::simulate {

namespace ev = platform::apple::events;

namespace {

constexpr const char* kTarget = "vaskel::macos::simulate";
constexpr std::uint64_t kNumericPad = 0x200000;
// Marks a location not yet set. It must differ from every TapLocation value, or a successful
// init_synthesis would still read as unset.
constexpr std::uint8_t kUnsetLocation = 3;
constexpr std::uint16_t X = 0xFFFF;  // no macOS code (never a table value)

// Index 0 to 144.
constexpr std::array<std::uint16_t, 145> kSynthKeyCodes = {
    58,  61,  51,  57,  59,  62,  117, 125, 119, 53,  122, 109, 103, 111, 105, 107, 113, 106, 64,  79,  80,  90,  // 0-21
    X,   X,   X,   X,                                                                                             // 22-25
    120, 99,  118, 96,  97,  98,  100, 101, 115, 123, 55,  54,  121, 116, 36,  124, 56,  60,  49,  48,  126,       // 26-46
    X,   X,   X,                                                                                                  // 47-49
    71,  50,  18,  19,  20,  21,  23,  22,  26,  28,  25,  29,  27,  24,                                          // 50-63
    12,  13,  14,  15,  17,  16,  32,  34,  31,  35,  33,  30,                                                    // 64-75
    0,   1,   2,   3,   5,   4,   38,  40,  37,  41,  39,  42,                                                    // 76-87
    10,  94,  93,  X,                                                                                             // 88-91
    6,   7,   8,   9,   11,  45,  46,  43,  47,  44,                                                              // 92-101
    114, 76,  78,  69,  67,  75,  65,  81,  95,                                                                   // 102-110
    82,  83,  84,  85,  86,  87,  88,  89,  91,  92,                                                              // 111-120
    72,  73,  74,  104, 102,                                                                                      // 121-125
    X,   X,   X,   63,  110,                                                                                      // 126-130
    X,   X,   X,   X,   X,   X,   X,   X,   X,   X,   X,   X,   X,   X,                                          // 131-144
};

// The atomics let a post read the state without a lock, while the mutex serialises callers of
// init_synthesis. Once stored, the source is neither replaced nor released, so a loaded pointer
// stays valid.
struct SynthState {
  std::atomic<ev::EventSource*> source{nullptr};
  std::atomic<std::uint8_t> location{kUnsetLocation};
  std::mutex init;
};

// Allocated once and never destroyed, so it can still be used by code that runs while static
// objects are being torn down.
SynthState& synth() {
  static SynthState& s = *new SynthState();
  return s;
}

// One failure site: how many failures since the last report, and when that was.
struct FailureSite {
  // Guards the two fields below, which have to change together.
  std::mutex mutex;
  std::uint64_t count = 0;
  std::optional<MonoClock::time_point> last_report;
};

// kSitesPerKind has to stay last: its value, 4, is the number of sites for one kind of event and
// sizes the array in site().
enum Site { RawCreate, RawKind, MappedCreate, NoCode, kSitesPerKind };

// Presses use slots 0 to 3 and releases 4 to 7; NoCode on a release is 4 + 3 = 7.
FailureSite& site(bool press, Site which) {
  static auto& sites = *new std::array<FailureSite, 2 * kSitesPerKind>();
  return sites[(press ? 0 : kSitesPerKind) + which];
}

// Adds one failure and logs if the site is due. Failures in between are not lost but summed into
// the next report: after a first report of 1, three silent failures and a fourth that is due give
// a report of 4. Nothing is logged later on its own; a report needs a new failure.
void count_failure(bool press, Site which, MonoClock::time_point now) {
  const char* kind = press ? "KeyPress" : "KeyRelease";
  auto& s = site(press, which);
  std::uint64_t n = 0;
  {
    std::lock_guard lock(s.mutex);
    s.count += 1;
    // The cast cuts to whole seconds, so more than 4 means at least 5 seconds: 4.9 counts as 4 and
    // stays silent, 5.0 is due.
    bool due = !s.last_report ||
               std::chrono::duration_cast<std::chrono::seconds>(now - *s.last_report).count() > 4;
    if (!due) return;
    s.last_report = now;
    n = s.count;
    s.count = 0;
  }
  // From here on the lock is released, so formatting and logging do not hold up other threads that
  // fail at the same site; n holds the count taken under it.
  std::string detail;
  switch (which) {
    case RawCreate:
    case MappedCreate: detail = fmt::format("Failed to create macOS {}: CGEventCreateKeyboardEvent returned null", kind); break;
    case RawKind: detail = fmt::format("Failed to convert macOS {}: raw key is not a MacVirtualKeycode", kind); break;
    case NoCode: detail = fmt::format("Failed to convert macOS {}: no macOS keycode mapping", kind); break;
    default: break;
  }
  LOG_ERROR(kTarget, "{} failures at this log site since last report; latest error: {}", n, detail);
}

// Codes 0 to 50 except Return (36) and Tab (48), plus 93 and 94. Keypad codes start above 50 and
// are not included, so they keep their NumericPad flag.
bool is_text_key(std::uint16_t code) {
  return (code <= 50 && code != 36 && code != 48) || code == 93 || code == 94;
}

// The flag bits that a release of this key may keep, or nothing when its flags stay as they are.
// 0x5F0100 is 0x7F0100 without the bit of kNumericPad, so codes 123 to 126 lose that flag here and
// not through is_text_key.
std::optional<std::uint64_t> release_mask(std::uint16_t code) {
  if (code == 114) return 0x3F0100;
  if (code >= 123 && code <= 126) return 0x5F0100;
  switch (code) {
    case 64: case 71: case 79: case 80: case 103: case 105: case 106: case 107: case 109: case 111: case 113:
    case 129: case 130: case 131: case 144: case 145:
      return 0x7F0100;
    default: break;
  }
  if ((code >= 96 && code <= 101) || (code >= 115 && code <= 122)) return 0x7F0100;
  return std::nullopt;
}

// Returns an event the caller must release, or null once the failure has been counted. The source
// is only borrowed; build_synthesized_event releases it.
ev::Event* build_key(bool press, const SynthKey& key, ev::EventSource* source, MonoClock::time_point now) {
  std::uint16_t code = 0;
  bool raw = key.index == kSynthKeyRaw;
  if (raw) {
    // A raw code bypasses the table, so its kind is checked instead: a code meant for another
    // platform would press an unrelated key.
    if (key.raw_kind != kRawKindMacVirtualKeycode) {
      count_failure(press, RawKind, now);
      return nullptr;
    }
    code = key.raw_code;
  } else {
    auto mapped = synth_keycode_of_key(key);
    if (!mapped) {
      count_failure(press, NoCode, now);
      return nullptr;
    }
    code = *mapped;
  }
  ev::Event* event = ev::keyboard_event_create(source, code, press);
  if (!event) {
    count_failure(press, raw ? RawCreate : MappedCreate, now);
    return nullptr;
  }
  if (press) {
    clear_numpad_flag_for_text_key(event, code);
  } else {
    mask_key_release_flags(event, code);
  }
  return event;
}

// A newly created event carries the current pointer position, so an event is made just to be read
// and is never posted. The position is copied out before the event is released.
std::optional<ev::Point> cursor_position() {
  ev::EventSource* hid = ev::event_source_create(ev::kSourceStateHidSystem);
  if (!hid) return std::nullopt;
  ev::Event* probe = ev::event_create(hid);
  std::optional<ev::Point> at;
  if (probe) at = ev::event_location(probe);
  platform::apple::release(probe);
  platform::apple::release(hid);
  return at;
}

// Clicks where the pointer is now, as the request holds no position. Buttons other than left and
// right give null, and failures here are not counted or logged as those of keys are.
ev::Event* build_button(bool press, std::uint8_t button, ev::EventSource* source) {
  auto at = cursor_position();
  if (!at) return nullptr;
  std::uint32_t type = 0;
  if (button == kButtonLeft) {
    type = press ? ev::kEventLeftMouseDown : ev::kEventLeftMouseUp;
  } else if (button == kButtonRight) {
    type = press ? ev::kEventRightMouseDown : ev::kEventRightMouseUp;
  } else {
    return nullptr;
  }
  return ev::mouse_event_create(source, type, *at, 0);
}

// Wheel deltas are wider than the 32 bits the event takes. 2147483648 is refused here, where a
// plain cast would turn it into -2147483648 and scroll the other way.
bool fits_i32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

const char* location_name(std::uint8_t location) {
  switch (location) {
    case 0: return "HID";
    case 1: return "Session";
    case 2: return "AnnotatedSession";
    default: return "unset";
  }
}

}  // namespace

// Succeeds once per process. False means either that it was already done or that no source could
// be created; in the second case nothing is stored and a later call may try again.
bool init_synthesis(std::int32_t source_state, TapLocation location) {
  auto& s = synth();
  std::lock_guard lock(s.init);
  if (s.location.load() != kUnsetLocation) return false;
  ev::EventSource* source = ev::event_source_create(source_state);
  if (!source) return false;
  // The source is stored before the location, so a thread that sees the location set also finds
  // the source.
  s.source.store(source);
  s.location.store(static_cast<std::uint8_t>(location));
  return true;
}

std::optional<TapLocation> synth_tap_location() {
  std::uint8_t l = synth().location.load();
  if (l == kUnsetLocation) return std::nullopt;
  return static_cast<TapLocation>(l);
}

// Index 0 gives 58; index 22 holds X and gives nothing, as does an index past 144 unless it is
// kSynthKeyNumbered, whose number is itself taken as the key code. Raw keys are handled in
// build_key and do not come here.
std::optional<std::uint16_t> synth_keycode_of_key(const SynthKey& key) {
  if (key.index < kSynthKeyCodes.size()) {
    std::uint16_t c = kSynthKeyCodes[key.index];
    if (c == X) return std::nullopt;
    return c;
  }
  if (key.index == kSynthKeyNumbered) return static_cast<std::uint16_t>(key.number);
  return std::nullopt;
}

void clear_numpad_flag_for_text_key(ev::Event* event, std::uint16_t key_code) {
  if (!is_text_key(key_code)) return;
  std::uint64_t flags = ev::event_flags(event);
  if (!(flags & kNumericPad)) return;
  LOG_DEBUG(kTarget, "Clearing NumericPad flag from macOS text key event");
  ev::event_set_flags(event, flags & ~kNumericPad);
}

// For code 123, flags 0xA00100 & 0x5F0100 leave 0x100. Text keys have no mask, so for them only
// the second step can change anything.
void mask_key_release_flags(ev::Event* event, std::uint16_t key_code) {
  if (auto mask = release_mask(key_code)) ev::event_set_flags(event, ev::event_flags(event) & *mask);
  clear_numpad_flag_for_text_key(event, key_code);
}

// Takes over one reference to source and releases it whether or not an event was built, so a
// caller that goes on using the source must retain it first. The caller owns the returned event;
// null means the request could not be turned into one.
ev::Event* build_synthesized_event(const SynthEvent& event, ev::EventSource* source, MonoClock::time_point now) {
  ev::Event* built = nullptr;
  if (auto* p = std::get_if<KeyPress>(&event)) {
    built = build_key(true, p->key, source, now);
  } else if (auto* r = std::get_if<KeyRelease>(&event)) {
    built = build_key(false, r->key, source, now);
  } else if (auto* bp = std::get_if<ButtonPress>(&event)) {
    built = build_button(true, bp->button, source);
  } else if (auto* br = std::get_if<ButtonRelease>(&event)) {
    built = build_button(false, br->button, source);
  } else if (auto* m = std::get_if<MouseMove>(&event)) {
    built = ev::mouse_event_create(source, ev::kEventMouseMoved, {m->x, m->y}, 0);
  } else if (auto* w = std::get_if<Wheel>(&event)) {
    // Both deltas must fit, or no event is made at all. The vertical delta goes first, as the
    // first of the two wheels.
    if (fits_i32(w->delta_x) && fits_i32(w->delta_y))
      built = ev::scroll_wheel_event_create(source, 0, 2, static_cast<std::int32_t>(w->delta_y),
                                            static_cast<std::int32_t>(w->delta_x), 0);
  }
  platform::apple::release(source);
  return built;
}

std::expected<void, SimulateError> post_synthesized_event(const SynthEvent& event, MonoClock::time_point now) {
  auto& s = synth();
  std::uint8_t location = s.location.load();
  ev::EventSource* source = s.source.load();
  if (location == kUnsetLocation || !source) return std::unexpected(SimulateError{});
  // Balances the release in build_synthesized_event; without it the first post would give up the
  // reference that later posts rely on.
  platform::apple::retain(source);
  ev::Event* built = build_synthesized_event(event, source, now);
  // Nothing to release on this path: the builder has already given up the source reference.
  if (!built) return std::unexpected(SimulateError{});
  ev::event_post(location, built);
  bool press = std::holds_alternative<KeyPress>(event);
  if ((press || std::holds_alternative<KeyRelease>(event)) &&
      zvk_common::log::level_enabled(zvk_common::log::Level::Trace))
    LOG_TRACE(kTarget, "macOS CGEventPost returned for {} at {}; delivery is unconfirmed",
              press ? "KeyPress" : "KeyRelease", location_name(location));
  platform::apple::release(built);
  return {};
}

}  // namespace vaskel::macos::simulate
