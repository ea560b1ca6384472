#pragma once
// The keyboard injector: event source, per-layout key maps and the flag rule.
// Every event it posts carries kInjectedEventMarker in the source user data
// field, so privacy mode's event tap can tell injected input from the local
// keyboard.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "libs/platform/apple/events/events.h"
#include "libs/trosel/src/macos/macos_impl/keycodes.h"
#include "libs/zvk_common/src/base/guarded.h"
#include "libs/zvk_common/src/ipc_data/input.h"
#include "libs/zvk_common/src/log/throttle.h"

namespace trosel::macos::macos_impl {

using zvk_common::log::MonoClock;

inline constexpr std::int64_t kInjectedEventMarker = 100;

struct MacInputInjector {
  MacInputInjector() = default;
  MacInputInjector(MacInputInjector&& o) noexcept;
  MacInputInjector& operator=(MacInputInjector&&) = delete;
  ~MacInputInjector();

  platform::apple::events::EventSource* event_source = nullptr;  // owned reference; null if creation failed
  LayoutKeymaps layout_keymaps;
  LastLayout last_layout;  // points into layout_keymaps
  std::uint64_t modifier_flags = 0;
  bool keep_source_flags = false;
  std::uint32_t double_click_interval_ms = 500;
};

MacInputInjector new_input_injector();

// Applies the flag rule, marks, posts at the HID tap and releases the event
// (the caller's reference passes to this call).
void post_injected_event(std::uint64_t flags, bool keep_source_flags, platform::apple::events::Event* event,
                         std::uint16_t key_code);

// Posts the key-up of one key; failures are logged, at most once per 5 s per
// failure site. `now` is the time the throttles count with.
void inject_key_release(MacInputInjector& injector, const zvk_common::ipc_data::InputKey& key,
                        MonoClock::time_point now = MonoClock::now());

// INPUT_INJECTOR: created on first use, lives for the process. A holder that
// fails leaves it poisoned, and the next locker aborts.
zvk_common::Guarded<MacInputInjector>& input_injector();

}  // namespace trosel::macos::macos_impl
