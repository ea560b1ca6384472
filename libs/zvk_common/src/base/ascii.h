#pragma once
// ASCII case for protocol texts (header names, schemes, tokens): bytes
// outside A-Z stay as they are, whatever the locale.

#include <algorithm>
#include <string_view>

namespace zvk_common {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace zvk_common
