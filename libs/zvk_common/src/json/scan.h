#pragma once
// Internal to the JSON module: the run scanner shared by the string writer
// and the string reader. Both stop at the same three kinds of byte, the
// quotation mark, the backslash and every byte below 0x20; everything else
// (non-ASCII included) belongs to a run that is copied whole.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zvk_common::json::detail {

// The lanes of the eight bytes of `w` that hold '"', '\\' or a byte below
// 0x20, as their high bits. A borrow can only mark lanes above a true match,
// so a zero result is exact and, read in memory order, the first marked lane
// is the first match.
inline std::uint64_t special_lanes(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
  const std::uint64_t quote_zero = (quote - kOnes) & ~quote;
  const std::uint64_t backslash_zero = (backslash - kOnes) & ~backslash;
  return (below_space | quote_zero | backslash_zero) & kHigh;
}

constexpr bool is_special(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The index of the first of the eight bytes at `p` that is '"', '\\' or
// below 0x20; 8 when there is none.
inline std::size_t special_index(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  const std::uint64_t lanes = special_lanes(w);
  if (lanes == 0) return 8;
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(lanes)) / 8;
  } else {
    std::size_t i = 0;
    while (!is_special(static_cast<unsigned char>(p[i]))) ++i;
    return i;
  }
}

// The first byte in [p, end) that is '"', '\\' or below 0x20; `end` if none.
inline const char* find_special(const char* p, const char* end) {
  while (end - p >= 8) {
    const std::size_t i = special_index(p);
    if (i < 8) return p + i;
    p += 8;
  }
  while (p < end && !is_special(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace zvk_common::json::detail
