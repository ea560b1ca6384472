#include "libs/trosel/src/macos/macos_impl/keycodes.h"

#include <array>
#include <cstring>

#include "libs/platform/apple/text_input/text_input.h"
#include "libs/trosel/src/macos/macos_impl/injector.h"
#include "libs/zvk_common/src/base/utf8.h"
#include "libs/zvk_common/src/log/log.h"

namespace trosel::macos::macos_impl {

namespace {

constexpr const char* kTarget = "trosel::macos::macos_impl";
constexpr std::uint16_t X = kNoKeyCode;

using zvk_common::ipc_data::InputKey;
using zvk_common::ipc_data::InputKeyKind;

// In InputKeyKind order.
constexpr std::array<std::uint16_t, 80> kNamedKeyCodes = {
    58,  51,  57,  55,  59,  117, 125, 119, 53,                      // Alt .. Escape
    122, 109, 103, 111, 120, 99,  118, 96,  97,  98,  100, 101,      // F1, F10, F11, F12, F2 .. F9
    115, 123, 55,  58,  121, 116, 36,  124, 56,                      // Home .. Shift
    49,  55,  48,  126, 55,                                          // Space, Super, Tab, UpArrow, Windows
    82,  83,  84,  85,  86,  87,  88,  89,  91,  92,                 // Numpad0 .. Numpad9
    X,   71,  X,   X,   X,   X,   X,   X,   X,   X,                  // Cancel, Clear, Pause .. Convert
    X,   X,   X,   105, X,   114, X,   X,   73,                      // Select .. VolumeUp
    72,  74,  X,   71,  54,  X,   67,  69,  78,                      // VolumeDown .. Subtract
    65,  75,  81,  76,  60,  62,  61,                                // Decimal .. RightAlt
};
static_assert(kNamedKeyCodes.size() == static_cast<std::size_t>(InputKeyKind::Layout));

// US ANSI, no modifiers, code points 39 ('\'') to 122 ('z').
constexpr std::array<std::uint16_t, 84> kUsCharKeycodes = {
    39, X,  X,  X,  X,  43, 27, 47, 44,                              // ' ( ) * + , - . /
    29, 18, 19, 20, 21, 23, 22, 26, 28, 25,                          // 0 .. 9
    X,  41, X,  24, X,  X,  X,                                       // : ; < = > ? @
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,              // A .. M
    X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,  X,              // N .. Z
    33, 42, 30, X,  X,  50,                                          // [ \ ] ^ _ `
    0,  11, 8,  2,  14, 3,  5,  4,  34, 38, 40, 37, 46,              // a .. m
    45, 31, 35, 12, 15, 1,  17, 32, 9,  13, 7,  16, 6,               // n .. z
};

// The first scalar of UTF-16 units, or nothing when they are not valid UTF-16.
std::optional<char32_t> first_scalar(const char16_t* units, std::size_t n) {
  std::optional<char32_t> first;
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= n || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    if (!first) first = c;
  }
  return first;
}

}  // namespace

std::uint16_t keycode_of_named_key(InputKeyKind kind) {
  auto i = static_cast<std::size_t>(kind);
  return i < kNamedKeyCodes.size() ? kNamedKeyCodes[i] : kNoKeyCode;
}

std::uint16_t us_char_keycode(char32_t ch) {
  if (ch < 39 || ch > 122) return kNoKeyCode;
  return kUsCharKeycodes[ch - 39];
}

std::uint16_t keycode_of_key(MacInputInjector& injector, const InputKey& key) {
  switch (key.kind) {
    case InputKeyKind::Layout: return keycode_of_char(injector, key.layout);
    case InputKeyKind::Raw: return key.raw;
    default: return keycode_of_named_key(key.kind);
  }
}

LayoutKeyMap keyboard_map_for_layout(std::string_view source_id, const std::uint8_t* layout,
                                     std::size_t layout_length) {
  namespace ti = platform::apple::text_input;
  LOG_INFO(kTarget, "Create keyboard map for {}", source_id);
  LayoutKeyMap map;
  // One dead-key state for the whole pass: a dead key's state reaches the
  // key code after it, as it would for keys typed in that order.
  std::uint32_t dead_state = 0;
  std::uint32_t kbd_type = ti::keyboard_type();
  for (std::uint16_t k = 0; k < 128; ++k) {
    char16_t units[4] = {};
    std::size_t length = 0;
    ti::key_translate(layout, layout_length, k, ti::kKeyActionDisplay, 0, kbd_type, 0x80000000u, &dead_state, 4,
                      &length, units);
    if (length == 0) continue;
    if (length > 4) length = 4;
    if (auto c = first_scalar(units, length)) map[*c] = k;
  }
  return map;
}

namespace {

// The code of ch in the last layout's map: common characters from its flat
// table, the rest from the map itself.
std::uint16_t last_layout_code(const LastLayout& last, char32_t ch) {
  if (ch < last.low.size()) return last.low[ch];
  auto c = last.map->find(ch);
  return c == last.map->end() ? kNoKeyCode : c->second;
}

// Whether n bytes are equal, compared a word at a time. Not memcmp: the
// identifier was written just before, and its masked vector loads cannot take
// bytes from stores still on their way to the cache, so they wait for them.
bool same_bytes(const char* a, const char* b, std::size_t n) {
  auto word = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    if (word(a + i) != word(b + i)) return false;
  for (; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Whether the identifier in buffer (cut at its first NUL) is the last one.
// The last identifier holds no NUL, so equal bytes followed by a NUL say so;
// it was read from a buffer of the same size with its NUL, so that NUL's
// place lies inside this one.
bool is_last_identifier(const LastLayout& last, const char* buffer) {
  return last.map && buffer[last.id.size()] == '\0' && same_bytes(buffer, last.id.data(), last.id.size());
}

// The code of ch in the map of the layout with this identifier, building and
// storing the map on first use, and making it the last layout; kNoKeyCode
// when the map has none.
std::uint16_t layout_code(MacInputInjector& injector, std::string_view id, const std::uint8_t* bytes,
                          std::size_t length, char32_t ch) {
  LastLayout& last = injector.last_layout;
  auto it = injector.layout_keymaps.find(id);
  if (it == injector.layout_keymaps.end())
    it = injector.layout_keymaps.emplace(std::string(id), keyboard_map_for_layout(id, bytes, length)).first;
  last.id = it->first;
  last.map = &it->second;
  last.low.fill(kNoKeyCode);
  for (const auto& [c, code] : it->second)
    if (c < last.low.size()) last.low[c] = code;
  return last_layout_code(last, ch);
}

}  // namespace

std::uint16_t keycode_of_char(MacInputInjector& injector, char32_t ch) {
  namespace ti = platform::apple::text_input;
  // Digits and these four signs sit on the same keys on every layout we serve.
  if ((ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '/' || ch == '=') return us_char_keycode(ch);

  // The identifier's buffer. Zeroed by initialisation rather than memset:
  // GCC turns a 255-byte memset into a string store that costs more than the
  // rest of the look-up. Zeroed before the sources are copied, so that the
  // zeros are written out by the time the identifier is read back.
  char buffer[255]{};

  ti::InputSource* (*const copies[])() = {
      ti::copy_current_keyboard_input_source,
      ti::copy_current_keyboard_layout_input_source,
      ti::copy_current_ascii_capable_keyboard_layout_input_source,
  };
  ti::InputSource* source = nullptr;
  for (auto copy : copies) {
    source = copy();
    if (source && ti::input_source_layout_data(source)) break;
    release(source);
    source = nullptr;
  }
  if (source) {
    // Map codes are key codes 0 to 127, so kNoKeyCode cannot be a found code.
    std::uint16_t found = kNoKeyCode;
    const ti::Data* data = ti::input_source_layout_data(source);
    const std::uint8_t* bytes = ti::data_bytes(data);
    const ti::String* id_string = ti::input_source_id(source);
    if (bytes && id_string && ti::string_get_utf8(id_string, buffer, sizeof buffer)) {
      // The last identifier was found valid UTF-8 when it was first read, so
      // the same bytes again need neither their length nor the check.
      if (is_last_identifier(injector.last_layout, buffer)) {
        found = last_layout_code(injector.last_layout, ch);
      } else {
        std::string_view id(buffer, ::strnlen(buffer, sizeof buffer));
        if (zvk_common::is_valid_utf8(id)) found = layout_code(injector, id, bytes, ti::data_length(data), ch);
      }
    }
    release(source);
    if (found != kNoKeyCode) return found;
  }
  return us_char_keycode(ch);
}

}  // namespace trosel::macos::macos_impl
