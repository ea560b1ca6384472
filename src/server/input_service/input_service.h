#pragma once
// Stuck-key release: the input service remembers when each key was pressed
// through remote input, so that a key whose release never arrived (a dropped
// connection, a lost message) does not stay held in the local session. The
// key-ups are posted on the main dispatch queue, in the order they were
// queued: named keys and characters through the keyboard injector, raw keys
// through the event-synthesis library.

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "libs/vaskel/src/macos/simulate/simulate.h"
#include "libs/zvk_common/src/base/guarded.h"
#include "libs/zvk_common/src/ipc_data/input.h"

namespace vodozarezuv::server::input_service {

using MonoClock = std::chrono::steady_clock;

inline constexpr std::int64_t kStuckKeyReleaseMs = 360000;

// A remembered key: a raw key of the synthesis library, or a number (0 to
// 9998 a key number of the key-number table, 9999 and above the character
// number - 9999).
struct PressedKey {
  enum class Kind : std::uint8_t { Raw, Numbered };
  Kind kind = Kind::Numbered;
  std::uint16_t raw_kind = 0;
  std::uint16_t raw_code = 0;
  std::uint64_t number = 0;

  static PressedKey raw(std::uint16_t kind, std::uint16_t code) { return {Kind::Raw, kind, code, 0}; }
  static PressedKey numbered(std::uint64_t n) { return {Kind::Numbered, 0, 0, n}; }

  // Only the members of the key's own kind take part.
  std::strong_ordering operator<=>(const PressedKey& o) const;
  bool operator==(const PressedKey& o) const { return (*this <=> o) == 0; }
};

using PressedKeyTimes = std::map<PressedKey, MonoClock::time_point>;

// pressed_key_times: created on first use, lives for the process.
zvk_common::Guarded<PressedKeyTimes>& pressed_key_times();

// Down remembers the press time (replacing an earlier one); up forgets the key.
void record_key_state(const PressedKey& key, bool down, MonoClock::time_point now = MonoClock::now());

// Queues the key-up of every key held kStuckKeyReleaseMs or more, or of every
// remembered key when at_exit is set, and forgets those keys.
void release_stuck_keys(bool at_exit, MonoClock::time_point now = MonoClock::now());

// The job queued per key: takes ownership of a heap PressedKey.
void release_stuck_key_job(void* key);

// Posts one synthesized key-up under the virtual-input lock, or logs that the
// synthesis library is not initialised.
void post_key_release_event(const vaskel::macos::simulate::SynthEvent& event,
                            MonoClock::time_point now = MonoClock::now());

// The key of a key number, for numbers 0 to 9998; nothing without an entry.
std::optional<zvk_common::ipc_data::InputKey> key_of_number(std::uint64_t number);

// "Shift", "Layout('a')", "Raw(300)". In a character, the quote, the backslash
// and \0 \t \r \n are written with a backslash, other control characters as
// \u{1b}.
std::string debug_text(const zvk_common::ipc_data::InputKey& key);

}  // namespace vodozarezuv::server::input_service
