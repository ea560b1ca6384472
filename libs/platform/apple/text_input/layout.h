#pragma once
// The keyboard-layout data of the text-input stand-in: our own byte format,
// read by key_translate (text_input.h), and the layouts this machine offers.
//
// Format: "ZKL1", then one record per key code 0 to 127:
//   a head byte n (0 to 4) followed by n UTF-16 units, little-endian: what the
//     key types with no modifier pressed;
//   or a head byte 0x80 | s (s from 1 to 127): a dead key that sets the
//     dead-key state to s and types nothing;
// then, to the end, compositions: state s, key code, n (1 to 4), n units: what
// the key types while the dead-key state is s.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace platform::apple::text_input {

struct LayoutSpec {
  std::map<std::uint16_t, std::u16string> keys;          // key code 0..127 -> output
  std::map<std::uint16_t, std::uint8_t> dead_keys;       // key code -> dead-key state
  std::map<std::pair<std::uint8_t, std::uint16_t>, std::u16string> compose;  // (state, key code) -> output
};

// Outputs longer than 4 units, key codes above 127 and states outside 1..127
// are left out.
std::vector<std::uint8_t> encode_layout(const LayoutSpec& spec);

// US ANSI: letters, digits and punctuation as the fixed US key-code table has
// them, Space, Return, Tab, Delete, Escape, and the keypad.
const LayoutSpec& us_layout_spec();
// French AZERTY, with the circumflex as a dead key on key code 33.
const LayoutSpec& azerty_layout_spec();

inline constexpr const char* kUsLayoutId = "com.apple.keylayout.US";
inline constexpr const char* kAzertyLayoutId = "com.apple.keylayout.French";

}  // namespace platform::apple::text_input
