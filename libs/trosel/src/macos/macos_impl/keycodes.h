#pragma once
// macOS virtual key codes of request keys and of characters. Named keys use a
// fixed table; a character goes through the active keyboard layout (one map
// per input-source identifier, built on first use and kept), with the US
// table as the fallback, so it lands on the key that types it for the user.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/zvk_common/src/ipc_data/input.h"

namespace trosel::macos::macos_impl {

inline constexpr std::uint16_t kNoKeyCode = 65535;

using LayoutKeyMap = std::unordered_map<char32_t, std::uint16_t>;

// Maps per input-source identifier; looked up by the identifier as read,
// without a copy.
struct IdentifierHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using LayoutKeymaps = std::unordered_map<std::string, LayoutKeyMap, IdentifierHash, std::equal_to<>>;

// The layout keycode_of_char used last, so that typing on one layout compares
// identifier bytes instead of hashing them and reads common characters from a
// flat table. An entry of layout_keymaps is never removed nor replaced, so the
// map pointer stays valid as long as the maps do.
struct LastLayout {
  std::string id;
  const LayoutKeyMap* map = nullptr;  // null: nothing used yet
  // The map's codes of code points below 256; kNoKeyCode where it has none.
  std::array<std::uint16_t, 256> low{};
};

struct MacInputInjector;

// Code of a named key; kNoKeyCode for the keys a Mac does not have (and for
// Layout and Raw, which are not named keys).
std::uint16_t keycode_of_named_key(zvk_common::ipc_data::InputKeyKind kind);

// The fixed US table for code points 39 to 122; kNoKeyCode elsewhere.
std::uint16_t us_char_keycode(char32_t ch);

std::uint16_t keycode_of_key(MacInputInjector& injector, const zvk_common::ipc_data::InputKey& key);

// Needs the injector's lock: reads and extends its layout_keymaps.
std::uint16_t keycode_of_char(MacInputInjector& injector, char32_t ch);

// Translates key codes 0 to 127 with no modifier through one layout; a
// character that several keys type maps to the highest of them.
LayoutKeyMap keyboard_map_for_layout(std::string_view source_id, const std::uint8_t* layout,
                                     std::size_t layout_length);

}  // namespace trosel::macos::macos_impl
