#pragma once
// Native privacy mode: while on, an active HID-level event tap drops local
// keyboard and mouse input (injected events, which carry the injector's
// marker, pass), and every online display is blacked out with all-zero gamma
// tables after its table in force was saved under the display's UUID. It
// follows display changes while on (new displays go black; removals and mode
// changes start a short monitor that re-blackens what the system restored),
// and ends itself, deferred to the main queue, when a new display cannot be
// blacked out. Switching off restores the saved tables and asks the system
// for its ColorSync settings as well. Diagnostics go to NSLog only.
//
// The tap, the display callbacks, the monitor and the deferred shutdown live
// on the main queue and the main run loop, so they act only while the
// process's main thread serves both. A switch from another thread runs on the
// main queue and waits for it; no thread waits for the main queue while it
// holds the module's mutex.

#include <cstdint>
#include <string>

#include "libs/platform/apple/displays/displays.h"
#include "libs/platform/apple/displays/event_tap.h"

namespace native::privacy_mode {

// True when the requested state was reached or already held; false when
// switching on failed (everything undone) or switching off could not write
// back every saved table (ColorSync was restored regardless).
bool MacSetPrivacyMode(bool on);

// The internal steps, exposed for the tests.
namespace internal {
namespace pd = platform::apple::displays;

inline constexpr std::uint64_t kTapEventMask = 0x0E400CFE;

bool InstallInputBlockTap();
void RemoveInputBlockTap();
platform::apple::events::Event* PrivacyEventTapCallback(pd::TapProxy proxy, std::uint32_t type,
                                                        platform::apple::events::Event* event, void* user_info);
std::string GetDisplayUUIDString(pd::DisplayId display);
void DisplayReconfigurationCallback(pd::DisplayId display, std::uint32_t flags, void* user_info);

}  // namespace internal
}  // namespace native::privacy_mode
