#pragma once
// Stand-in for what privacy mode asks of a Mac's window server and
// frameworks: the online display list, display UUIDs and their strings,
// gamma transfer tables, the ColorSync restore, display reconfiguration
// callbacks (the counterparts of CGGetOnlineDisplayList,
// CGDisplayCreateUUIDFromDisplayID, CFUUIDCreateString, CFStringGetCString,
// CGDisplayGammaTableCapacity, CGGet/SetDisplayTransferByTable,
// CGDisplayRestoreColorSyncSettings and CGDisplayRegister/
// RemoveReconfigurationCallback); event taps with their run-loop sources and
// the main run loop (event_tap.h); NSLog and CFAbsoluteTimeGetCurrent
// (system_log.h).
//
// Displays are simulated: each has an id, a UUID text (or none), a gamma
// capacity, the sample count the system reports, the tables in force and the
// ColorSync tables the system would restore, and errors a test scripts for
// reads and writes. Every table write and every ColorSync restore is
// recorded. Tests add, remove and re-mode displays and let the system restore
// gamma through the controls in libs/testing/apple_displays; the
// reconfiguration callbacks then run on the main thread as it serves the
// main queue, as they do on a Mac.
//
// Process-wide and thread-safe; each test case is its own process.

#include <cstddef>
#include <cstdint>
#include <string>

#include "libs/platform/apple/events/object.h"

namespace platform::apple::displays {

using DisplayId = std::uint32_t;
using CGError = std::int32_t;

inline constexpr CGError kErrorSuccess = 0;
inline constexpr CGError kErrorFailure = 1000;
inline constexpr CGError kErrorIllegalArgument = 1001;
inline constexpr CGError kErrorRangeCheck = 1007;

// Reconfiguration flags.
inline constexpr std::uint32_t kBeginConfigurationFlag = 1;
inline constexpr std::uint32_t kSetModeFlag = 8;
inline constexpr std::uint32_t kAddFlag = 0x10;
inline constexpr std::uint32_t kRemoveFlag = 0x20;

class Uuid : public Object {
 public:
  explicit Uuid(std::string text) : text(std::move(text)) {}
  const std::string text;
};

class String : public Object {
 public:
  explicit String(std::string text) : text(std::move(text)) {}
  const std::string text;
};

// With ids null only the count is given; otherwise at most `max` ids, and
// `count` the number written.
CGError get_online_display_list(std::uint32_t max, DisplayId* ids, std::uint32_t* count);

// Null for an unknown display or one without a UUID. One reference to the caller.
Uuid* display_create_uuid_from_display_id(DisplayId display);
// The upper-case text form; null for a null UUID. One reference to the caller.
String* uuid_create_string(const Uuid* uuid);
// The text as UTF-8 with its terminating zero; false when it does not fit.
bool string_get_c_string(const String* string, char* buffer, std::size_t size);

// 0 for an unknown display.
std::uint32_t display_gamma_table_capacity(DisplayId display);
// Up to `capacity` samples of each channel; `sample_count` how many the
// system reports.
CGError get_display_transfer_by_table(DisplayId display, std::uint32_t capacity, float* red, float* green,
                                      float* blue, std::uint32_t* sample_count);
CGError set_display_transfer_by_table(DisplayId display, std::uint32_t size, const float* red, const float* green,
                                      const float* blue);
// Every online display's tables back to its ColorSync tables.
void display_restore_color_sync_settings();

using ReconfigurationCallback = void (*)(DisplayId display, std::uint32_t flags, void* user_info);
CGError display_register_reconfiguration_callback(ReconfigurationCallback callback, void* user_info);
CGError display_remove_reconfiguration_callback(ReconfigurationCallback callback, void* user_info);

}  // namespace platform::apple::displays
