#pragma once
// Stand-in for event taps, their run-loop sources and the main run loop (the
// counterparts of CGEventTapCreate, CGEventTapEnable,
// CFMachPortCreateRunLoopSource, CFRunLoopGetMain, CFRunLoopAddSource and
// CFRunLoopRemoveSource).
//
// A tap sees the events of its mask that reach the HID level: those posted
// at the HID tap location (events.h) and local input that a test injects
// (field 45 = 1, hardware input), but only while it is enabled and its source
// is in the main run loop, and only when the main thread runs that loop (a
// test does, libs/testing/apple_displays). Each event the tap sees is
// recorded as passed or dropped. Tests disable a tap by timeout or by user
// input; its callback then gets the matching type.
//
// Taps and the run loop are main-thread objects: any of these calls made
// from another thread aborts the process. A test can make creation fail.

#include <cstdint>

#include "libs/platform/apple/events/events.h"
#include "libs/platform/apple/events/object.h"

namespace platform::apple::displays {

// Event-tap placement and options.
inline constexpr std::uint32_t kHidEventTap = 0;
inline constexpr std::uint32_t kHeadInsertEventTap = 0;
inline constexpr std::uint32_t kEventTapOptionDefault = 0;

// Callback types that report a disabled tap.
inline constexpr std::uint32_t kEventTapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr std::uint32_t kEventTapDisabledByUserInput = 0xFFFFFFFF;

enum class RunLoopMode { Default, Common };

using TapProxy = void*;
// Returns the event to pass on (the same one or another), or null to drop it.
using TapCallback = events::Event* (*)(TapProxy proxy, std::uint32_t type, events::Event* event, void* user_info);

class MachPort : public Object {
 public:
  MachPort(std::uint64_t mask, TapCallback callback, void* user_info)
      : mask(mask), callback(callback), user_info(user_info) {}
  ~MachPort() override;
  const std::uint64_t mask;
  const TapCallback callback;
  void* const user_info;
  bool enabled = true;  // guarded by the stand-in's lock (displays_state.h)
};

class RunLoopSource : public Object {
 public:
  explicit RunLoopSource(MachPort* port);
  ~RunLoopSource() override;
  MachPort* const port;  // holds a reference
};

class RunLoop : public Object {};

// Null when a test made creation fail. One reference to the caller.
MachPort* event_tap_create(std::uint32_t location, std::uint32_t placement, std::uint32_t options,
                           std::uint64_t events_of_interest, TapCallback callback, void* user_info);
void event_tap_enable(MachPort* tap, bool enable);
// One reference to the caller.
RunLoopSource* mach_port_create_run_loop_source(MachPort* port, long order);
RunLoop* run_loop_get_main();
void run_loop_add_source(RunLoop* loop, RunLoopSource* source, RunLoopMode mode);
void run_loop_remove_source(RunLoop* loop, RunLoopSource* source, RunLoopMode mode);

}  // namespace platform::apple::displays
