#pragma once
// Small text rules shared by the IPC steps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/zvk_common/src/base/utf8.h"

namespace vodozarezuv::ipc {

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
inline std::string lossy_utf8(std::string_view bytes) { return zvk_common::utf8_lossy(bytes); }

inline bool is_valid_utf8(std::string_view bytes) { return zvk_common::is_valid_utf8(bytes); }

// Without Unicode white space at either end.
std::string_view trim_whitespace(std::string_view s);

// An unsigned 32-bit decimal number, an optional leading "+" allowed.
std::optional<std::uint32_t> parse_u32(std::string_view s);

// Byte-for-byte equality after ASCII case folding.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// "Some(n)" or "None", the way log texts write optional ids.
template <class T>
std::string optional_text(const std::optional<T>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace vodozarezuv::ipc
