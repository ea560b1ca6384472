#pragma once
// The one UTF-8 validator, lossy decoder and encoder, shared by everything
// that reads outside text: file contents, tool output, paths, IPC frames.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Length of the well-formed UTF-8 sequence that starts at s[i], or 0 when
// none does (overlong forms, surrogates and code points past U+10FFFF are not
// well formed).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view s);

// The index of the first byte that does not start a well-formed sequence.
std::optional<std::size_t> first_invalid_utf8(std::string_view s);

// Where a text stops being UTF-8: the index, and the length of the
// ill-formed sequence there (0 when the text ends inside a sequence that could
// still have been completed).
struct Utf8Fault {
  std::size_t index = 0;
  std::size_t length = 0;
};
std::optional<Utf8Fault> first_utf8_fault(std::string_view s);

// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte
// sequence from index I".
std::string utf8_fault_text(const Utf8Fault& fault);

// Appends the UTF-8 form of a code point (surrogates are the caller's concern).
void append_utf8(std::string& out, char32_t cp);

// The code point at s[i], advancing i past it; an ill-formed subsequence gives
// U+FFFD and is skipped as utf8_lossy skips it.
char32_t decode_utf8(std::string_view s, std::size_t& i);

// The text with every maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace platform
