/*
 * Remembers when each remote key went down and turns keys held too long into key-ups. Press times
 * sit in one process-wide guarded map; release_stuck_keys takes the due keys out of it and queues
 * one heap-allocated key per job on the main queue. The job posts a raw key through the synthesis
 * library, or turns a number into a named key or character for the injector. A key is forgotten as
 * it is queued, so a second pass does not queue it again.
 */
#include "src/server/input_service/input_service.h"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "libs/platform/apple/main_queue/main_queue.h"
#include "libs/trosel/src/macos/macos_impl/injector.h"
#include "libs/zvk_common/src/base/utf8.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/log/throttle.h"

namespace vodozarezuv::server::input_service {

namespace {

constexpr const char* kTarget = "vodozarezuv::server::input_service";

using zvk_common::ipc_data::InputKey;
using zvk_common::ipc_data::InputKeyKind;
using K = InputKeyKind;

// Key numbers 1 to 75 in order.
constexpr std::array<InputKeyKind, 75> kKeyNumberTable = {
    K::Alt, K::Backspace, K::CapsLock,
    K::Control, K::Delete, K::DownArrow, K::End, K::Escape, K::F1, K::F10, K::F11, K::F12, K::F2, K::F3,
    K::F4, K::F5, K::F6, K::F7, K::F8, K::F9, K::Home, K::LeftArrow, K::Meta, K::Option, K::PageDown,
    K::PageUp, K::Return, K::RightArrow, K::Shift, K::Space,
    K::Tab, K::UpArrow,
    K::Numpad0, K::Numpad1, K::Numpad2, K::Numpad3, K::Numpad4, K::Numpad5, K::Numpad6, K::Numpad7,
    K::Numpad8, K::Numpad9,
    K::Cancel, K::Clear,
    K::Alt,
    K::Pause, K::Kana, K::Hangul, K::Junja, K::Final, K::Hanja, K::Kanji, K::Convert, K::Select, K::Print,
    K::Execute, K::Snapshot, K::Insert, K::Help, K::Sleep, K::Separator, K::Scroll, K::NumLock, K::RWin,
    K::Apps, K::Multiply, K::Add, K::Subtract, K::Decimal, K::Divide, K::Equals, K::NumpadEnter,
    K::RightShift, K::RightControl, K::RightAlt,
};

// Allocated once and never destroyed, so a key-up posted while the process shuts down still finds
// a live mutex.
std::mutex& virtual_input_lock() {
  static std::mutex& m = *new std::mutex();
  return m;
}

// A press time at or after now counts as held for 0 ms, not as a negative time. Part milliseconds
// are dropped, so 359999.9 ms stays under the 360000 limit.
std::int64_t held_ms(MonoClock::time_point pressed, MonoClock::time_point now) {
  if (pressed >= now) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - pressed).count();
}

void append_escaped(std::string& out, char32_t c) {
  switch (c) {
    case 0: out += "\\0"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\'': out += "\\'"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    return;
  }
  zvk_common::append_utf8(out, c);
}

}  // namespace

std::strong_ordering PressedKey::operator<=>(const PressedKey& o) const {
  // This order is also the map's order, and so the order in which one pass queues key-ups: raw
  // keys before numbered ones, then ascending.
  if (kind != o.kind) return kind <=> o.kind;
  if (kind == Kind::Raw) {
    if (raw_kind != o.raw_kind) return raw_kind <=> o.raw_kind;
    return raw_code <=> o.raw_code;
  }
  return number <=> o.number;
}

zvk_common::Guarded<PressedKeyTimes>& pressed_key_times() {
  static auto& times = *new zvk_common::Guarded<PressedKeyTimes>("Pressed-key map lock is poisoned");
  return times;
}

void record_key_state(const PressedKey& key, bool down, MonoClock::time_point now) {
  pressed_key_times().with([&](PressedKeyTimes& times) {
    if (down) {
      times.insert_or_assign(key, now);
    } else {
      times.erase(key);
    }
  });
}

void release_stuck_keys(bool at_exit, MonoClock::time_point now) {
  // Loops over a copy because record_key_state erases from the live map, which would invalidate
  // the iterator of a loop over it.
  PressedKeyTimes copy = pressed_key_times().with([](PressedKeyTimes& times) { return times; });
  for (const auto& [key, pressed] : copy) {
    if (!at_exit && held_ms(pressed, now) < kStuckKeyReleaseMs) continue;
    record_key_state(key, false, now);
    // The job owns this allocation and frees it when it runs.
    platform::apple::main_queue::async_f(new PressedKey(key), release_stuck_key_job);
  }
}

std::optional<InputKey> key_of_number(std::uint64_t number) {
  // Number 0 must be refused here, as the subtraction below would wrap. 4 reads index 3, Control;
  // 76 is past the end.
  if (number == 0 || number > kKeyNumberTable.size()) return std::nullopt;
  return InputKey::named(kKeyNumberTable[number - 1]);
}

std::string debug_text(const InputKey& key) {
  switch (key.kind) {
    case K::Layout: {
      std::string out = "Layout('";
      append_escaped(out, key.layout);
      return out + "')";
    }
    case K::Raw: return fmt::format("Raw({})", key.raw);
    default: return std::string(zvk_common::ipc_data::input_key_name(key.index()));
  }
}

void release_stuck_key_job(void* context) {
  std::unique_ptr<PressedKey> key(static_cast<PressedKey*>(context));
  if (key->kind == PressedKey::Kind::Raw) {
    namespace vs = vaskel::macos::simulate;
    post_key_release_event(vs::KeyRelease{vs::SynthKey::raw(key->raw_kind, key->raw_code)});
    return;
  }
  InputKey input;
  // Below 9999 is a table number; the rest is a character shifted by 9999, so 10096 gives 97, 'a'.
  if (key->number < 9999) {
    auto named = key_of_number(key->number);
    // A number without a table entry, such as 76, ends here with neither an injection nor a log
    // line.
    if (!named) return;
    input = *named;
  } else {
    std::uint64_t cp = key->number - 9999;
    // Surrogates and values above 0x10FFFF are not Unicode characters; they become NUL, which
    // still goes to the injector.
    bool scalar = cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    input = InputKey::character(scalar ? static_cast<char32_t>(cp) : U'\0');
  }
  trosel::macos::macos_impl::input_injector().with(
      [&](trosel::macos::macos_impl::MacInputInjector& injector) {
        trosel::macos::macos_impl::inject_key_release(injector, input);
      });
  LOG_DEBUG(kTarget, "Fixed {} timeout", debug_text(input));
}

void post_key_release_event(const vaskel::macos::simulate::SynthEvent& event, MonoClock::time_point now) {
  namespace vs = vaskel::macos::simulate;
  static zvk_common::log::LogThrottle not_initialized{std::chrono::seconds(5)};
  // Held across both the check and the post, so concurrent callers take turns.
  std::lock_guard lock(virtual_input_lock());
  if (vs::synth_tap_location()) {
    (void)vs::post_synthesized_event(event, now);
    return;
  }
  // Without a tap location, other events are dropped silently and do not count in the throttle.
  if (!std::holds_alternative<vs::KeyRelease>(event)) return;
  if (auto [emit, count] = not_initialized.tick_at(now); emit)
    LOG_ERROR(kTarget, "{}",
              zvk_common::log::with_count("Failed to inject macOS key-up: virtual input is not initialized", count));
}

}  // namespace vodozarezuv::server::input_service
