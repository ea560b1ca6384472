/*
 * Applies small byte-level text rules that do not depend on the process locale: trimming, decimal
 * parsing and case-blind comparison. The functions work on views of the caller's bytes and
 * allocate nothing, so a trimmed view lives only as long as the text it came from.
 */
#include "src/ipc/text.h"

#include <charconv>

namespace vodozarezuv::ipc {

namespace {



// Writes len only when it returns true; the trimming loops rely on that width to cut whole
// characters.
bool is_space_at(std::string_view s, std::size_t i, std::size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
    len = 1;
    return true;
  }
  static constexpr std::string_view kWide[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
      "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
      "\u3000"};
  for (auto w : kWide) {
    if (s.substr(i).starts_with(w)) {
      len = w.size();
      return true;
    }
  }
  return false;
}

}  // namespace



std::string_view trim_whitespace(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_space_at(s, 0, len)) s.remove_prefix(len);
  for (bool again = true; again && !s.empty();) {
    again = false;
    // Characters are at most 3 bytes wide here; try each width from the end.
    for (std::size_t w = 1; w <= 3 && w <= s.size(); ++w) {
      // A match must reach exactly to the end: in "b a", w = 2 sees the space with len 1, so the
      // "a" stays.
      if (is_space_at(s, s.size() - w, len) && len == w) {
        s.remove_suffix(w);
        again = true;
        break;
      }
    }
  }
  return s;
}

// "+7" gives 7; "++1", "-1", "12x" and "4294967296" give none.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace vodozarezuv::ipc
