/*
 * Checks, decodes, repairs and encodes UTF-8 on one shared set of rules. utf8_sequence_length
 * decides whether a whole sequence stands at an index, and the validator, decoder and lossy copy
 * all step through text by its answer. Where it says 0, ill_formed_run tells how many bytes count
 * as one fault, so the decoder and the lossy copy skip the same bytes.
 */
#include "libs/platform/posix/utf8.h"

#include <cstdint>
#include <cstring>

namespace platform {

namespace {

// The range a sequence's second byte must lie in, given its first byte.
bool second_byte_fits(unsigned char lead, unsigned char next) {
  if (next < 0x80 || next > 0xBF) return false;
  // These four leads narrow the range. E0 below A0 and F0 below 90 would be overlong, ED above 9F
  // would reach the surrogates from U+D800, and F4 above 8F would pass U+10FFFF.
  if (lead == 0xE0) return next >= 0xA0;
  if (lead == 0xED) return next <= 0x9F;
  if (lead == 0xF0) return next >= 0x90;
  if (lead == 0xF4) return next <= 0x8F;
  return true;
}

// Gives 0 for bytes that can start nothing: continuation bytes, C0 and C1, whose sequences would
// be overlong, and F5 upward.
std::size_t expected_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Bytes of the ill-formed subsequence at s[i] that one U+FFFD stands for: the
// lead byte and the continuation bytes that could still have completed it.
std::size_t ill_formed_run(std::string_view s, std::size_t i) {
  auto lead = static_cast<unsigned char>(s[i]);
  std::size_t want = expected_length(lead);
  std::size_t j = i + 1;
  // A lead that starts nothing skips the loop and gives 1, so the result is at least 1 and callers
  // always move forward. For F0 9F 98 20 the loop stops at the space and gives 3.
  while (want > 1 && j < s.size() && j - i < want) {
    auto next = static_cast<unsigned char>(s[j]);
    if (j == i + 1 ? !second_byte_fits(lead, next) : (next < 0x80 || next > 0xBF)) break;
    ++j;
  }
  return j - i;
}

}  // namespace

// The index must lie inside the text; it is not checked here.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto lead = static_cast<unsigned char>(s[i]);
  std::size_t len = expected_length(lead);
  if (len <= 1) return len;
  if (i + len > s.size()) return 0;
  if (!second_byte_fits(lead, static_cast<unsigned char>(s[i + 1]))) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if (c < 0x80 || c > 0xBF) return 0;
  }
  return len;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII runs eight bytes at a time: most text is ASCII.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // The mask picks the top bit of each byte, which is clear in ASCII. If one is set, a single
      // sequence is checked below before the next try at eight bytes.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    // The fast loop may have consumed the text exactly, and then there is no s[i] to look at.
    if (i >= s.size()) break;
    std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view s) { return !first_invalid_utf8(s); }

std::optional<Utf8Fault> first_utf8_fault(std::string_view s) {
  auto at = first_invalid_utf8(s);
  if (!at) return std::nullopt;
  std::size_t run = ill_formed_run(s, *at);
  // Cut short by the end of the text, not by a wrong byte: incomplete.
  bool incomplete = *at + run == s.size() && run < expected_length(static_cast<unsigned char>(s[*at]));
  // For "ab" E2 82 the run of 2 ends the text and is short of the 3 expected, so the length is 0.
  // A lone 80 expects 0 bytes, so its run of 1 stays a wrong byte.
  return Utf8Fault{*at, incomplete ? 0 : run};
}

std::string utf8_fault_text(const Utf8Fault& fault) {
  if (fault.length == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(fault.index);
  return "invalid utf-8 sequence of " + std::to_string(fault.length) + " bytes from index " +
         std::to_string(fault.index);
}

char32_t decode_utf8(std::string_view s, std::size_t& i) {
  std::size_t n = utf8_sequence_length(s, i);
  if (n == 0) {
    i += ill_formed_run(s, i);
    return 0xFFFD;
  }
  auto lead = static_cast<unsigned char>(s[i]);
  // Each mask strips the length marker from the lead, then every further byte adds six bits: E2 82
  // AC goes 0x2, 0x82, 0x20AC.
  char32_t cp = n == 1 ? lead : n == 2 ? (lead & 0x1F) : n == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

// Splits the value into groups of six bits from the low end: U+00E9 gives C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  // Only a first guess, since one bad byte grows into the three of U+FFFD.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::size_t n = utf8_sequence_length(s, i)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += ill_formed_run(s, i);
    }
  }
  return out;
}

}  // namespace platform
