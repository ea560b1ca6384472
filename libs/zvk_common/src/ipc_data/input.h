#pragma once
// Keyboard, mouse and display requests carried by Data::Keyboard,
// Data::KeyboardResponse, Data::Mouse and Data::Control, with the keys and
// buttons they name. The input side maps keys through tables indexed by the
// InputKey variant index, so the order of InputKeyKind is an interface.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace zvk_common::ipc_data {

// The 82 keys, in declaration order (the value is the variant index).
enum class InputKeyKind : std::uint8_t {
  Alt, Backspace, CapsLock, Command, Control, Delete, DownArrow, End, Escape,
  F1, F10, F11, F12, F2, F3, F4, F5, F6, F7, F8, F9,
  Home, LeftArrow, Meta, Option, PageDown, PageUp, Return, RightArrow, Shift,
  Space, Super, Tab, UpArrow, Windows,
  Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7,
  Numpad8, Numpad9,
  Cancel, Clear, Pause, Kana, Hangul, Junja, Final, Hanja, Kanji, Convert,
  Select, Print, Execute, Snapshot, Insert, Help, Sleep, Separator, VolumeUp,
  VolumeDown, Mute, Scroll, NumLock, RWin, Apps, Multiply, Add, Subtract,
  Decimal, Divide, Equals, NumpadEnter, RightShift, RightControl, RightAlt,
  Layout,  // the key that produces a character
  Raw,     // a platform key code
};

inline constexpr std::size_t kInputKeyCount = 82;

// A key: one of the named keys, a layout character or a raw key code. Only
// the member that belongs to the kind is meaningful (and compared).
struct InputKey {
  InputKeyKind kind = InputKeyKind::Alt;
  char32_t layout = 0;    // Layout: one Unicode scalar value
  std::uint16_t raw = 0;  // Raw: the platform key code

  static constexpr InputKey named(InputKeyKind k) { return InputKey{k, 0, 0}; }
  static constexpr InputKey character(char32_t c) { return InputKey{InputKeyKind::Layout, c, 0}; }
  static constexpr InputKey raw_code(std::uint16_t code) { return InputKey{InputKeyKind::Raw, 0, code}; }

  std::size_t index() const { return static_cast<std::size_t>(kind); }
  bool operator==(const InputKey& o) const {
    if (kind != o.kind) return false;
    if (kind == InputKeyKind::Layout) return layout == o.layout;
    if (kind == InputKeyKind::Raw) return raw == o.raw;
    return true;
  }
};

// "Alt", "F10", ... "Layout", "Raw"; empty for an index beyond the list.
std::string_view input_key_name(std::size_t index);

enum class PointerButton : std::uint8_t {
  Left, Middle, Right, Back, Forward, ScrollUp, ScrollDown, ScrollLeft, ScrollRight,
};

inline constexpr std::size_t kPointerButtonCount = 9;

std::string_view pointer_button_name(PointerButton b);

// DataKeyboard: adjacently tagged, variants in this order.
namespace keyboard {
struct Sequence {
  std::string text;
  bool operator==(const Sequence&) const = default;
};
struct KeyDown {
  InputKey key;
  bool operator==(const KeyDown&) const = default;
};
struct KeyUp {
  InputKey key;
  bool operator==(const KeyUp&) const = default;
};
struct KeyClick {
  InputKey key;
  bool operator==(const KeyClick&) const = default;
};
struct GetKeyState {
  InputKey key;
  bool operator==(const GetKeyState&) const = default;
};
}  // namespace keyboard

struct DataKeyboard {
  std::variant<keyboard::Sequence, keyboard::KeyDown, keyboard::KeyUp, keyboard::KeyClick,
               keyboard::GetKeyState>
      value;
  bool operator==(const DataKeyboard&) const = default;
};

// DataKeyboardResponse: the answer to keyboard::GetKeyState.
namespace keyboard_response {
struct GetKeyState {
  bool pressed = false;
  bool operator==(const GetKeyState&) const = default;
};
}  // namespace keyboard_response

struct DataKeyboardResponse {
  std::variant<keyboard_response::GetKeyState> value;
  bool operator==(const DataKeyboardResponse&) const = default;
};

// DataMouse: adjacently tagged, variants in this order.
namespace mouse {
struct MoveTo {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const MoveTo&) const = default;
};
struct MoveRelative {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const MoveRelative&) const = default;
};
struct Down {
  PointerButton button = PointerButton::Left;
  bool operator==(const Down&) const = default;
};
struct Up {
  PointerButton button = PointerButton::Left;
  bool operator==(const Up&) const = default;
};
struct Click {
  PointerButton button = PointerButton::Left;
  bool operator==(const Click&) const = default;
};
struct ScrollX {
  std::int32_t delta = 0;
  bool operator==(const ScrollX&) const = default;
};
struct ScrollY {
  std::int32_t delta = 0;
  bool operator==(const ScrollY&) const = default;
};
struct Refresh {
  bool operator==(const Refresh&) const = default;
};
}  // namespace mouse

struct DataMouse {
  std::variant<mouse::MoveTo, mouse::MoveRelative, mouse::Down, mouse::Up, mouse::Click,
               mouse::ScrollX, mouse::ScrollY, mouse::Refresh>
      value;
  bool operator==(const DataMouse&) const = default;
};

// DataControl: one variant.
namespace control {
struct Resolution {
  std::int32_t minx = 0;
  std::int32_t maxx = 0;
  std::int32_t miny = 0;
  std::int32_t maxy = 0;
  bool operator==(const Resolution&) const = default;
};
}  // namespace control

struct DataControl {
  std::variant<control::Resolution> value;
  bool operator==(const DataControl&) const = default;
};

}  // namespace zvk_common::ipc_data
