#pragma once
// Test controls of the display and event-tap stand-in
// (libs/platform/apple/displays).
//
//   add_display(spec)            a display online now, and the reconfiguration
//                                callbacks registered at this moment told (flag
//                                1, then 0x10) on the main queue
//   remove_display(id)           the same with 0x20
//   change_display_mode(id)      the same with 8
//   system_restores_gamma(id)    the system puts the display's ColorSync tables
//                                back on its own (not recorded as a restore)
//   run_main_loop(advance)       the main thread's turn: the taps see what
//                                reached the HID level, then the main queue is
//                                served (zvk_testing::apple::pump_main_queue)
//
// Callbacks that were removed before their turn are not called.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/platform/apple/displays/displays_state.h"
#include "libs/platform/apple/main_queue/main_queue.h"

namespace zvk_testing::apple_displays {

namespace pd = platform::apple::displays;
using pd::DisplayId;
using pd::detail::GammaTables;
using pd::detail::TableWrite;
using pd::detail::TapRecord;

// `samples` values per channel rising from 0 to `top`.
GammaTables ramp(std::uint32_t samples, float top = 1.0f);
// `samples` zeros per channel.
GammaTables zeros(std::uint32_t samples);
bool all_zero(const GammaTables& t);

struct DisplaySpec {
  DisplayId id = 0;
  std::optional<std::string> uuid;
  std::uint32_t capacity = 256;
  GammaTables current = ramp(256);
  GammaTables colorsync = ramp(256);
  std::optional<pd::CGError> read_error;
  std::optional<pd::CGError> write_error;
};

// A display with a UUID of its own, a 256-entry ramp in force and the same
// ramp as its ColorSync tables.
DisplaySpec display(DisplayId id);

void add_display(const DisplaySpec& spec);
void remove_display(DisplayId id);
void change_display_mode(DisplayId id);
void set_display_errors(DisplayId id, std::optional<pd::CGError> read_error, std::optional<pd::CGError> write_error);
void system_restores_gamma(DisplayId id);

std::optional<GammaTables> display_tables(DisplayId id);
std::vector<TableWrite> table_writes();
std::size_t colorsync_restores();
std::size_t registered_reconfiguration_callbacks();

void fail_tap_creation(bool fail = true);
std::size_t live_taps();
// Whether a tap exists, is enabled and has its source in the main run loop.
bool tap_active();
// Local input: an event of a hardware source (field 45 = 1 unless given).
void inject_local_input(std::uint32_t type, std::int64_t source_state = 1, std::int64_t user_data = 0);
std::vector<TapRecord> tap_records();
void disable_tap_by_timeout();
void disable_tap_by_user_input();

std::size_t run_main_loop(platform::apple::main_queue::MainQueueClock::duration advance = std::chrono::nanoseconds(0));

std::vector<std::string> nslog_lines();
std::size_t nslog_count(const std::string& text);

}  // namespace zvk_testing::apple_displays
