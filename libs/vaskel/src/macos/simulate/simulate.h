#pragma once
// Input-event synthesis: one abstract input event becomes one macOS event,
// posted where the library's initialisation said. The library has its own key
// enumeration (independent of the injector's) and takes raw macOS key codes
// directly. Key failures are logged at most once per site every 5 seconds,
// with the number of failures since the last report.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "libs/platform/apple/events/events.h"

namespace vaskel::macos::simulate {

using MonoClock = std::chrono::steady_clock;

// Raw key kind of a macOS virtual key code; other kinds are refused.
inline constexpr std::uint16_t kRawKindMacVirtualKeycode = 4;

inline constexpr std::uint8_t kSynthKeyNumbered = 145;
inline constexpr std::uint8_t kSynthKeyRaw = 146;

// A key: index 0 to 144 names a key (synth_keycode_of_key tells which), 145 is
// a key given by its number, 146 a raw key (kind and code).
struct SynthKey {
  std::uint8_t index = 0;
  std::uint32_t number = 0;    // index 145
  std::uint16_t raw_kind = 0;  // index 146
  std::uint16_t raw_code = 0;  // index 146

  static constexpr SynthKey named(std::uint8_t i) { return SynthKey{i, 0, 0, 0}; }
  static constexpr SynthKey numbered(std::uint32_t n) { return SynthKey{kSynthKeyNumbered, n, 0, 0}; }
  static constexpr SynthKey raw(std::uint16_t kind, std::uint16_t code) {
    return SynthKey{kSynthKeyRaw, 0, kind, code};
  }
  bool operator==(const SynthKey&) const = default;
};

inline constexpr std::uint8_t kButtonLeft = 0;
inline constexpr std::uint8_t kButtonRight = 1;
inline constexpr std::uint8_t kButtonMiddle = 2;

struct KeyPress { SynthKey key; };
struct KeyRelease { SynthKey key; };
struct ButtonPress { std::uint8_t button = kButtonLeft; };
struct ButtonRelease { std::uint8_t button = kButtonLeft; };
struct MouseMove { double x = 0; double y = 0; };
struct Wheel { std::int64_t delta_x = 0; std::int64_t delta_y = 0; };

using SynthEvent = std::variant<KeyPress, KeyRelease, ButtonPress, ButtonRelease, MouseMove, Wheel>;

struct SimulateError {
  std::string text() const { return "Could not simulate event"; }
};

enum class TapLocation : std::uint8_t { Hid = 0, Session = 1, AnnotatedSession = 2 };

// Sets the event source (created with the given source state) and the tap
// location together; false, leaving both unset, when the source cannot be
// created or the state was set before. Nothing in the service calls it.
bool init_synthesis(std::int32_t source_state, TapLocation location);

// The tap location, or nothing before init_synthesis.
std::optional<TapLocation> synth_tap_location();

// Builds and posts one event; needs init_synthesis. `now` is the time the
// failure sites count with.
std::expected<void, SimulateError> post_synthesized_event(const SynthEvent& event,
                                                          MonoClock::time_point now = MonoClock::now());

// Builds the event from the source; the reference handed in is released on
// every path. Null when nothing could be built.
platform::apple::events::Event* build_synthesized_event(const SynthEvent& event,
                                                        platform::apple::events::EventSource* source,
                                                        MonoClock::time_point now = MonoClock::now());

std::optional<std::uint16_t> synth_keycode_of_key(const SynthKey& key);

void clear_numpad_flag_for_text_key(platform::apple::events::Event* event, std::uint16_t key_code);
void mask_key_release_flags(platform::apple::events::Event* event, std::uint16_t key_code);

}  // namespace vaskel::macos::simulate
