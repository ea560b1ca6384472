#pragma once
// The display and tap stand-in's state, shared with its test controls
// (libs/testing/apple_displays). Not for product code.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/platform/apple/displays/displays.h"
#include "libs/platform/apple/displays/event_tap.h"

namespace platform::apple::displays {

namespace detail {

struct GammaTables {
  std::vector<float> red, green, blue;
  bool operator==(const GammaTables&) const = default;
};

struct Display {
  DisplayId id = 0;
  std::optional<std::string> uuid;  // none: the system gives no UUID
  std::uint32_t capacity = 256;
  GammaTables current;              // what is in force; its length is the reported sample count
  GammaTables colorsync;            // what a ColorSync restore brings back
  std::optional<CGError> read_error;
  std::optional<CGError> write_error;
};

struct TableWrite {
  DisplayId display = 0;
  GammaTables tables;
  CGError result = kErrorSuccess;
};

// One event a tap saw.
struct TapRecord {
  std::uint32_t type = 0;
  std::int64_t user_data = 0;     // field 42
  std::int64_t source_state = 0;  // field 45
  bool passed = false;
};

struct PendingEvent {
  std::uint32_t type = 0;
  std::int64_t user_data = 0;
  std::int64_t source_state = 0;
  events::Point position;
  std::uint16_t key_code = 0;
};

struct DisplaysState {
  std::mutex mutex;
  std::vector<Display> displays;  // online, in list order
  std::vector<TableWrite> writes;
  std::size_t colorsync_restores = 0;
  std::vector<std::pair<ReconfigurationCallback, void*>> callbacks;

  bool fail_tap_creation = false;
  std::vector<MachPort*> taps;                  // live taps
  std::vector<std::pair<RunLoopSource*, RunLoopMode>> main_loop_sources;  // sources in the main loop
  std::deque<PendingEvent> injected;            // local input waiting for the loop
  std::size_t posted_seen = 0;                  // HID posts of events.h already offered to taps
  std::vector<TapRecord> tap_records;

  std::vector<std::string> log_lines;
};

DisplaysState& state();

// The main run loop's turn at the taps (main thread): offers every HID post of
// events.h made since the last turn, then the injected local input, to the
// taps that are enabled and in the loop, and records what they did. Returns
// how many events were offered.
std::size_t serve_taps();
// Disables every tap as the system does after a timeout or user input, and
// tells its callback (main thread).
void disable_taps(std::uint32_t reason);

[[noreturn]] void fatal(const char* message);
void require_main_thread(const char* call);

}  // namespace detail
}  // namespace platform::apple::displays
