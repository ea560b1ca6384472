#pragma once
// Stand-in for the Text Input Sources of a Mac and its Unicode key-layout
// translation (the counterparts of TISCopyCurrentKeyboardInputSource,
// TISCopyCurrentKeyboardLayoutInputSource,
// TISCopyCurrentASCIICapableKeyboardLayoutInputSource, TISGetInputSourceProperty
// for the layout data and the source id, CFDataGetBytePtr/GetLength,
// CFStringGetCString, LMGetKbdType and UCKeyTranslate).
//
// Each of the three "current" sources may be missing; a source may lack layout
// data or an identifier, and an identifier is raw bytes (a test can make it
// invalid UTF-8). Out of the box all three are the US layout. The copies hand
// the caller one reference; the property getters do not.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libs/platform/apple/events/object.h"

namespace platform::apple::text_input {

class Data : public Object {
 public:
  explicit Data(std::vector<std::uint8_t> bytes) : bytes(std::move(bytes)) {}
  const std::vector<std::uint8_t> bytes;
};

class String : public Object {
 public:
  explicit String(std::string bytes) : bytes(std::move(bytes)) {}
  const std::string bytes;  // as held; not necessarily UTF-8
};

class InputSource : public Object {
 public:
  InputSource(Data* layout, String* id) : layout(layout), id(id) {}
  ~InputSource() override;
  Data* const layout;  // owned references, may be null
  String* const id;
};

// Null when the machine has no such source.
InputSource* copy_current_keyboard_input_source();
InputSource* copy_current_keyboard_layout_input_source();
InputSource* copy_current_ascii_capable_keyboard_layout_input_source();

// The getters are inline: each is a load or two, on every key typed.

// Not retained; null when the source has none.
inline const Data* input_source_layout_data(const InputSource* source) { return source ? source->layout : nullptr; }
inline const String* input_source_id(const InputSource* source) { return source ? source->id : nullptr; }

inline const std::uint8_t* data_bytes(const Data* data) {
  return data && !data->bytes.empty() ? data->bytes.data() : nullptr;
}
inline std::size_t data_length(const Data* data) { return data ? data->bytes.size() : 0; }

// Writes the text and a NUL into buffer; false (buffer untouched) when the
// text and its NUL do not fit in size bytes.
inline bool string_get_utf8(const String* string, char* buffer, std::size_t size) {
  if (!string || !buffer || string->bytes.size() + 1 > size) return false;
  std::memcpy(buffer, string->bytes.data(), string->bytes.size());
  buffer[string->bytes.size()] = '\0';
  return true;
}

std::uint32_t keyboard_type();

inline constexpr std::uint16_t kKeyActionDown = 0;
inline constexpr std::uint16_t kKeyActionDisplay = 3;
inline constexpr std::int32_t kTranslateOk = 0;
inline constexpr std::int32_t kTranslateBadLayout = -25341;
inline constexpr std::int32_t kTranslateBadParam = -50;

// Translates one key code through layout data of the format in layout.h. Only
// the unshifted level exists: with a modifier state other than 0 nothing is
// typed. The dead-key state is read and written as the layout says. At most
// max_length units are written; *actual_length tells how many.
std::int32_t key_translate(const std::uint8_t* layout, std::size_t layout_length, std::uint16_t key_code,
                           std::uint16_t action, std::uint32_t modifier_state, std::uint32_t keyboard_type,
                           std::uint32_t options, std::uint32_t* dead_key_state, std::size_t max_length,
                           std::size_t* actual_length, char16_t* out);

}  // namespace platform::apple::text_input
