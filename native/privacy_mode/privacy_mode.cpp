/*
 * Blanks the displays by writing all-zero gamma tables and drops hardware input in an event tap,
 * and later undoes both. Switching on and off is carried to the main thread, where the tap lives,
 * while one mutex guards the flags and saved gamma that queued tasks and the display callback also
 * use. Switch-on installs the tap, registers the callback, and saves each display's gamma under
 * its UUID before zeroing it; a failure rolls this back. While the mode is on, display changes
 * start a timed monitor that blanks again what the system restored, and an added display that
 * cannot be blanked leads to a deferred shutdown.
 */
#include "native/privacy_mode/privacy_mode.h"

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "libs/platform/apple/displays/system_log.h"
#include "libs/platform/apple/events/events.h"
#include "libs/platform/apple/main_queue/main_queue.h"
#include "libs/trosel/src/macos/macos_impl/injector.h"

namespace native::privacy_mode {

namespace pd = platform::apple::displays;
namespace ev = platform::apple::events;
namespace mq = platform::apple::main_queue;
using internal::DisplayReconfigurationCallback;
using internal::GetDisplayUUIDString;
using internal::InstallInputBlockTap;
using internal::PrivacyEventTapCallback;
using internal::RemoveInputBlockTap;

namespace {

constexpr auto kMonitorTick = std::chrono::nanoseconds(200'000'000);
// At one tick per 200 ms, a window of 5000 ms allows about 25 checks after the latest display
// change.
constexpr std::uint64_t kMonitorWindowMs = 5000;
// Some tolerance for the values read back: 0.004 still counts as black, while 0.02 means the gamma
// was restored.
constexpr float kRestoredThreshold = 0.01f;
// A UUID in text form takes 36 characters and a terminator, so it fits with room to spare.
constexpr std::size_t kUuidBuffer = 128;

// Everything below is guarded by privacy_mutex.
struct PrivacyState {
  std::mutex privacy_mutex;
  bool privacy_enabled = false;
  // Set from the request until the queued shutdown has run or an ordinary switch-off has overtaken
  // it.
  bool shutdown_requested = false;
  // Set while a chain of ticks is going; a further display change then only moves the start of the
  // window.
  bool monitor_running = false;
  std::uint64_t monitor_start_ms = 0;
  // Gamma in force before the blackout: n red, n green, n blue values.
  std::map<std::string, std::vector<float>> SavedGammaTables;
};

// The object is never destroyed, so a callback or queued task that runs during process exit still
// finds a valid mutex.
PrivacyState& privacy_state() {
  static PrivacyState& s = *new PrivacyState();
  return s;
}

// The tap and its source: created, used and removed on the main thread only,
// so they need no lock.
struct TapHolder {
  // Null means no tap is installed; installing and removing both test this and can therefore be
  // repeated.
  pd::MachPort* event_tap = nullptr;
  pd::RunLoopSource* tap_source = nullptr;
};

TapHolder& tap_holder() {
  static TapHolder& t = *new TapHolder();
  return t;
}

std::uint64_t now_ms() { return static_cast<std::uint64_t>(pd::absolute_time_get_current() * 1000.0); }

// The first call asks for the number and the second fills the list, which is then cut to what was
// really returned in case a display went away in between. An error and an absence of displays both
// give an empty list.
std::vector<pd::DisplayId> online_displays() {
  std::uint32_t count = 0;
  if (pd::get_online_display_list(0, nullptr, &count) != pd::kErrorSuccess || count == 0) return {};
  std::vector<pd::DisplayId> ids(count);
  if (pd::get_online_display_list(count, ids.data(), &count) != pd::kErrorSuccess) return {};
  ids.resize(count);
  return ids;
}

// The three tables of the display, each cut to the sample count reported.
bool read_gamma(pd::DisplayId display, std::uint32_t capacity, std::vector<float>& saved) {
  std::vector<float> red(capacity), green(capacity), blue(capacity);
  std::uint32_t samples = 0;
  if (pd::get_display_transfer_by_table(display, capacity, red.data(), green.data(), blue.data(), &samples) !=
      pd::kErrorSuccess)
    return false;
  // A larger count would make the copies below read past the end of the three buffers.
  if (samples > capacity) samples = capacity;
  // The caller's vector is touched only after a successful read. With 256 samples it ends up with
  // 768 values: red from 0, green from 256 and blue from 512.
  saved.clear();
  saved.insert(saved.end(), red.begin(), red.begin() + samples);
  saved.insert(saved.end(), green.begin(), green.begin() + samples);
  saved.insert(saved.end(), blue.begin(), blue.begin() + samples);
  return true;
}

pd::CGError write_zero_gamma(pd::DisplayId display, std::uint32_t capacity) {
  std::vector<float> zero(capacity, 0.0f);
  return pd::set_display_transfer_by_table(display, capacity, zero.data(), zero.data(), zero.data());
}

// False means the display may still show its picture. The callback for added displays then asks
// for a shutdown, while the monitor ignores the result.
bool ApplyBlackoutToDisplay(pd::DisplayId display) {
  std::uint32_t capacity = pd::display_gamma_table_capacity(display);
  if (capacity == 0) {
    pd::ns_log("ApplyBlackoutToDisplay: Display %u has zero gamma table capacity, blackout not supported", display);
    return false;
  }
  if (pd::CGError e = write_zero_gamma(display, capacity); e != pd::kErrorSuccess) {
    pd::ns_log("ApplyBlackoutToDisplay: Failed to set gamma for display %u (error %d)", display, e);
    return false;
  }
  return true;
}

// Called with privacy_mutex held.
bool RestoreAllDisplaysGamma(PrivacyState& s) {
  bool ok = true;
  for (const auto& [uuid, values] : s.SavedGammaTables) {
    bool found = false;
    for (pd::DisplayId display : online_displays()) {
      // The saved tables carry no display number, so the current one is found by comparing UUIDs
      // at restore time.
      if (GetDisplayUUIDString(display) != uuid) continue;
      found = true;
      // Undoes the layout of read_gamma: 768 values give n = 256, so green starts at 256 and blue
      // at 512.
      std::size_t n = values.size() / 3;
      if (n > 0) {
        pd::CGError e = pd::set_display_transfer_by_table(display, static_cast<std::uint32_t>(n), values.data(),
                                                          values.data() + n, values.data() + 2 * n);
        if (e != pd::kErrorSuccess) {
          pd::ns_log("Failed to restore gamma for display (ID: %u, UUID: %s, error: %d)", display, uuid.c_str(), e);
          ok = false;
        }
      }
      break;
    }
    // A display that has been unplugged needs no restoring and does not turn the result false.
    if (!found) pd::ns_log("Display with UUID %s no longer online, skipping gamma restore", uuid.c_str());
  }
  return ok;
}

void BlackoutMonitorTick();

// Called with privacy_mutex held.
void StartBlackoutMonitor(PrivacyState& s, const char* reason) {
  // Each new reason restarts the window, even in a running chain: a change at 0 ms and another at
  // 3000 ms keep the checks going until about 8000 ms.
  s.monitor_start_ms = now_ms();
  pd::ns_log("Starting blackout monitor: %s", reason);
  if (!s.monitor_running) {
    s.monitor_running = true;
    mq::after(kMonitorTick, BlackoutMonitorTick);
  }
}

void BlackoutMonitorTick() {
  PrivacyState& s = privacy_state();
  std::lock_guard lock(s.privacy_mutex);
  // The mode went off after this tick was queued. Not queueing another ends the chain.
  if (!s.privacy_enabled) {
    s.monitor_running = false;
    return;
  }
  const std::uint64_t now = now_ms();
  for (pd::DisplayId display : online_displays()) {
    std::uint32_t capacity = pd::display_gamma_table_capacity(display);
    if (capacity == 0) continue;
    std::vector<float> values;
    if (!read_gamma(display, capacity, values)) continue;
    bool restored = false;
    for (float v : values)
      if (v > kRestoredThreshold) restored = true;
    if (!restored) continue;
    pd::ns_log("Gamma was restored by system, reapplying blackout");
    // One restored display is enough to blank them all again, after which the scan has nothing
    // more to find.
    for (pd::DisplayId d : online_displays()) ApplyBlackoutToDisplay(d);
    break;
  }
  // The sum is compared because subtracting unsigned times would wrap if the clock had moved back.
  // With a start of 10000, a tick at 14900 queues another and one at 15000 is the last.
  if (s.monitor_start_ms + kMonitorWindowMs > now) {
    mq::after(kMonitorTick, BlackoutMonitorTick);
  } else {
    pd::ns_log("Blackout monitoring period ended");
    s.monitor_running = false;
  }
}

void ExecuteDeferredShutdown() {
  PrivacyState& s = privacy_state();
  std::lock_guard lock(s.privacy_mutex);
  // Both flags are checked again because an ordinary switch-off may have done the work while this
  // was queued.
  if (s.shutdown_requested && s.privacy_enabled) {
    pd::ns_log("Executing deferred privacy mode shutdown");
    // The callback goes first, so that display changes during the restore no longer start a new
    // blackout.
    pd::display_remove_reconfiguration_callback(DisplayReconfigurationCallback, nullptr);
    RemoveInputBlockTap();
    // The result is not needed, since the system's colour settings are restored next in either
    // case.
    RestoreAllDisplaysGamma(s);
    pd::display_restore_color_sync_settings();
    s.SavedGammaTables.clear();
    s.privacy_enabled = false;
    s.monitor_running = false;
    s.monitor_start_ms = 0;
  }
  // Cleared even when there was nothing to do; a flag left set would make every later request
  // return early.
  s.shutdown_requested = false;
}

// Called with privacy_mutex held; a burst of failures queues one shutdown.
void RequestPrivacyModeShutdown(PrivacyState& s, const char* reason) {
  if (s.shutdown_requested) return;
  s.shutdown_requested = true;
  pd::ns_log("Privacy mode shutdown requested: %s", reason);
  // The caller holds the mutex that the shutdown locks, so running it here, or waiting for it,
  // would deadlock.
  mq::async(ExecuteDeferredShutdown);
}

// Called with privacy_mutex held.
void RollBack(PrivacyState& s, bool log_fallback) {
  pd::display_remove_reconfiguration_callback(DisplayReconfigurationCallback, nullptr);
  RemoveInputBlockTap();
  // The system-wide colour reset is used only when a saved table could not be written back;
  // log_fallback decides just whether that is logged.
  if (!RestoreAllDisplaysGamma(s)) {
    if (log_fallback)
      pd::ns_log(
          "Some displays failed to restore gamma during cleanup, using CGDisplayRestoreColorSyncSettings as "
          "fallback");
    pd::display_restore_color_sync_settings();
  }
  s.SavedGammaTables.clear();
}

// The switch-on itself, on the main thread.
bool SwitchOnOnMainThread() {
  PrivacyState& s = privacy_state();
  std::lock_guard lock(s.privacy_mutex);
  if (s.privacy_enabled) return true;
  // The tap comes first because nothing else has been changed yet if it fails, and there is
  // nothing to roll back.
  if (!InstallInputBlockTap()) return false;
  pd::display_register_reconfiguration_callback(DisplayReconfigurationCallback, nullptr);
  const std::vector<pd::DisplayId> displays = online_displays();
  // With no display to blank, the mode is on through the tap alone, and a display added later is
  // handled by the callback.
  if (displays.empty()) {
    s.privacy_enabled = true;
    return true;
  }
  std::uint32_t attempted = 0;
  std::uint32_t succeeded = 0;
  for (pd::DisplayId display : displays) {
    const std::string uuid = GetDisplayUUIDString(display);
    if (uuid.empty()) {
      pd::ns_log("MacSetPrivacyMode: Failed to get UUID for display %u, privacy mode requires all displays", display);
      // Displays earlier in the loop are already black. If the third of three has no UUID, the
      // first two get their saved gamma back here.
      RollBack(s, false);
      return false;
    }
    // A saved table is never replaced, because reading a display that is already black would
    // record zeros as the gamma to restore.
    if (!s.SavedGammaTables.contains(uuid)) {
      std::uint32_t capacity = pd::display_gamma_table_capacity(display);
      if (capacity == 0) {
        pd::ns_log("MacSetPrivacyMode: Display %u (UUID: %s) has zero gamma table capacity, not supported", display,
                   uuid.c_str());
      } else {
        std::vector<float> values;
        if (read_gamma(display, capacity, values))
          s.SavedGammaTables[uuid] = std::move(values);
        else
          pd::ns_log("MacSetPrivacyMode: Failed to get gamma table for display %u (UUID: %s)", display, uuid.c_str());
      }
    }
    if (!s.SavedGammaTables.contains(uuid)) continue;  // not saved: left as it is, not counted
    std::uint32_t capacity = pd::display_gamma_table_capacity(display);
    if (capacity == 0) {
      pd::ns_log("MacSetPrivacyMode: Display %u (UUID: %s) has zero gamma table capacity for blackout", display,
                 uuid.c_str());
      continue;
    }
    ++attempted;
    if (pd::CGError e = write_zero_gamma(display, capacity); e != pd::kErrorSuccess)
      pd::ns_log("MacSetPrivacyMode: Failed to blackout display (ID: %u, UUID: %s, error: %d)", display, uuid.c_str(),
                 e);
    else
      ++succeeded;
  }
  // Each counted display must have gone black: 3 of 3 switches the mode on, 2 of 3 rolls back.
  // When none was counted, blocking input is enough.
  if (attempted == 0 || succeeded >= attempted) {
    s.privacy_enabled = true;
    return true;
  }
  pd::ns_log("MacSetPrivacyMode: Failed to blackout all displays (%u/%u succeeded)", succeeded, attempted);
  RollBack(s, true);
  return false;
}

bool SwitchOff() {
  const bool main = mq::is_main_thread();
  PrivacyState& s = privacy_state();
  std::unique_lock lock(s.privacy_mutex);
  if (!main) {
    // Read under the lock; the run on the main queue checks again.
    const bool enabled = s.privacy_enabled;
    // The lock must be released before waiting, since the main thread takes the same mutex in the
    // nested call.
    lock.unlock();
    if (!enabled) return true;
    bool result = false;
    mq::sync([&result] { result = SwitchOff(); });
    return result;
  }
  if (!s.privacy_enabled) return true;
  pd::display_remove_reconfiguration_callback(DisplayReconfigurationCallback, nullptr);
  RemoveInputBlockTap();
  const bool ok = RestoreAllDisplaysGamma(s);
  // This also runs after a complete restore. A display that failed above still makes the result
  // false.
  pd::display_restore_color_sync_settings();
  s.SavedGammaTables.clear();
  s.privacy_enabled = false;
  // Turns a shutdown that is already queued into one that does nothing.
  s.shutdown_requested = false;
  s.monitor_running = false;
  s.monitor_start_ms = 0;
  return ok;
}

}  // namespace

// Asking for the state already in force returns true and changes nothing.
bool MacSetPrivacyMode(bool on) {
  if (!on) return SwitchOff();
  if (mq::is_main_thread()) return SwitchOnOnMainThread();
  // The whole switch-on runs on the main queue, where it takes the mutex:
  // holding the mutex here while waiting for the main thread would deadlock
  // against a queued monitor tick or deferred shutdown.
  bool result = false;
  mq::sync([&result] { result = SwitchOnOnMainThread(); });
  return result;
}

namespace internal {

bool InstallInputBlockTap() {
  TapHolder& t = tap_holder();
  if (t.event_tap) return true;
  // A tap with the default option may drop events and not merely watch them, and at the head of
  // the hardware level it sees them before they are passed on.
  pd::MachPort* tap = pd::event_tap_create(pd::kHidEventTap, pd::kHeadInsertEventTap, pd::kEventTapOptionDefault,
                                           kTapEventMask, PrivacyEventTapCallback, nullptr);
  if (!tap) {
    pd::ns_log("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled.");
    return false;
  }
  t.event_tap = tap;
  t.tap_source = pd::mach_port_create_run_loop_source(tap, 0);
  // The common modes keep the tap served while the main run loop is in a special mode, such as
  // menu tracking.
  pd::run_loop_add_source(pd::run_loop_get_main(), t.tap_source, pd::RunLoopMode::Common);
  pd::event_tap_enable(tap, true);
  return true;
}

// The callers that hold privacy_mutex are already on the main thread. Coming from another thread
// with it held could deadlock, as the wait below needs the main queue to be free.
void RemoveInputBlockTap() {
  if (!mq::is_main_thread()) {
    mq::sync(RemoveInputBlockTap);
    return;
  }
  TapHolder& t = tap_holder();
  if (!t.event_tap) return;
  // The tap is silenced and its source detached before the references are released, so no event
  // can reach the callback through a tap that is being taken down.
  pd::event_tap_enable(t.event_tap, false);
  if (t.tap_source) {
    pd::run_loop_remove_source(pd::run_loop_get_main(), t.tap_source, pd::RunLoopMode::Common);
    platform::apple::release(t.tap_source);
  }
  platform::apple::release(t.event_tap);
  t.tap_source = nullptr;
  t.event_tap = nullptr;
}

// Returning the event lets it through and returning null drops it.
ev::Event* PrivacyEventTapCallback(pd::TapProxy, std::uint32_t type, ev::Event* event, void*) {
  if (type == pd::kEventTapDisabledByTimeout || type == pd::kEventTapDisabledByUserInput) {
    pd::ns_log(type == pd::kEventTapDisabledByTimeout ? "EventTap was disabled by timeout, re-enabling"
                                                      : "EventTap was disabled by user input, re-enabling");
    // The system switches off a tap that answers too slowly, and local input would get through
    // until it is enabled again.
    if (tap_holder().event_tap) pd::event_tap_enable(tap_holder().event_tap, true);
    return event;
  }
  // Tested before the source state, so that input injected by this program passes whatever state
  // it reports.
  if (ev::event_integer_field(event, ev::kFieldSourceUserData) == trosel::macos::macos_impl::kInjectedEventMarker)
    return event;
  if (ev::event_integer_field(event, ev::kFieldSourceStateId) == ev::kSourceStateHidSystem) return nullptr;
  return event;
}

// Gives an empty string on any failure, which callers take as an unusable display. Both created
// objects are owned here, and each is released as soon as the next step no longer needs it.
std::string GetDisplayUUIDString(pd::DisplayId display) {
  pd::Uuid* uuid = pd::display_create_uuid_from_display_id(display);
  if (!uuid) return {};
  pd::String* text = pd::uuid_create_string(uuid);
  platform::apple::release(uuid);
  if (!text) return {};
  char buffer[kUuidBuffer];
  bool ok = pd::string_get_c_string(text, buffer, sizeof buffer);
  platform::apple::release(text);
  return ok ? std::string(buffer) : std::string();
}

void DisplayReconfigurationCallback(pd::DisplayId display, std::uint32_t flags, void*) {
  // The system calls once before a change and again after it; only the second call describes the
  // finished state.
  if (flags & pd::kBeginConfigurationFlag) return;
  PrivacyState& s = privacy_state();
  std::lock_guard lock(s.privacy_mutex);
  if (!s.privacy_enabled) return;
  // Tested first, so a change flagged as both an addition and a new mode gets the full treatment
  // of saving and blanking.
  if (flags & pd::kAddFlag) {
    pd::ns_log("Display %u added during privacy mode, applying blackout", display);
    const std::string uuid = GetDisplayUUIDString(display);
    if (uuid.empty()) {
      pd::ns_log("Failed to get UUID for newly added display %u, exiting privacy mode", display);
      RequestPrivacyModeShutdown(s, "Failed to get UUID for newly added display");
      return;
    }
    // A display that was unplugged and comes back keeps the table saved the first time.
    if (!s.SavedGammaTables.contains(uuid)) {
      std::uint32_t capacity = pd::display_gamma_table_capacity(display);
      if (capacity == 0) {
        pd::ns_log(
            "DisplayReconfigurationCallback: Display %u (UUID: %s) has zero gamma table capacity, exiting privacy "
            "mode",
            display, uuid.c_str());
        RequestPrivacyModeShutdown(s, "Newly added display has zero gamma table capacity");
        return;
      }
      std::vector<float> values;
      if (!read_gamma(display, capacity, values)) {
        pd::ns_log(
            "DisplayReconfigurationCallback: Failed to get gamma table for display %u (UUID: %s), exiting privacy "
            "mode",
            display, uuid.c_str());
        RequestPrivacyModeShutdown(s, "Failed to get gamma table for newly added display");
        return;
      }
      s.SavedGammaTables[uuid] = std::move(values);
    }
    if (ApplyBlackoutToDisplay(display)) {
      // The blackout just written may be undone while the system settles the new arrangement, so
      // it is watched for a while.
      StartBlackoutMonitor(s, "after new display added");
    } else {
      pd::ns_log("DisplayReconfigurationCallback: Failed to blackout display %u (UUID: %s), exiting privacy mode",
                 display, uuid.c_str());
      RequestPrivacyModeShutdown(s, "Failed to blackout newly added display");
    }
  } else if (flags & pd::kRemoveFlag) {
    pd::ns_log("Display %u removed during privacy mode", display);
    StartBlackoutMonitor(s, "after display removal");
  } else if (flags & pd::kSetModeFlag) {
    pd::ns_log("Display %u mode changed during privacy mode, reapplying blackout", display);
    // Nothing is written at this point: the first tick, about 200 ms later, reads the gamma and
    // blanks again if it finds it restored.
    StartBlackoutMonitor(s, "after display mode change");
  }
}

}  // namespace internal
}  // namespace native::privacy_mode
