#pragma once
// UTF-8 checks shared by everything that reads outside text: file contents,
// tool output, paths, IPC frames.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zvk_common {

// Length of the well-formed UTF-8 sequence that starts at s[i], or 0 when
// none does (overlong forms, surrogates and code points past U+10FFFF are not
// well formed).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view s);

// The index of the first byte that does not start a well-formed sequence.
std::optional<std::size_t> first_invalid_utf8(std::string_view s);

// Appends the UTF-8 form of a code point (surrogates are the caller's concern).
void append_utf8(std::string& out, char32_t cp);

// The text with every maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace zvk_common
