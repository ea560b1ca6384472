// Host parsing and serialisation: domains through IDNA, IPv4 in its number
// forms, IPv6 with "::" compression, and opaque hosts of non-special schemes.

#include <idn2.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zvk_common/src/base/utf8.h"
#include "libs/zvk_common/src/url/url.h"
#include "libs/zvk_common/src/url/url_internal.h"

namespace zvk_common::url {

using detail::fail;

// Turns the host text of a URL into a Host and back into text. parse_host picks the route:
// bracketed text goes to the IPv6 parser, opaque hosts are checked and encoded, and anything else
// is percent-decoded and converted to ASCII before it is tested for being IPv4. That order
// matters, because an address may be recognisable only after decoding. Serialisation works from
// the stored number or pieces, so different spellings of one address give the same text.
Host Host::ipv4(std::uint32_t address) {
  Host h(HostKind::Ipv4, {});
  h.ipv4_ = address;
  return h;
}

Host Host::ipv6(const std::array<std::uint16_t, 8>& pieces) {
  Host h(HostKind::Ipv6, {});
  h.ipv6_ = pieces;
  return h;
}

namespace {

std::string serialize_ipv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  // The first longest run of two or more zero pieces becomes "::".
  int compress = -1;
  // Starting at 1 leaves a single zero piece written out, and the strict comparison below keeps
  // the first of two equally long runs.
  int best = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // A piece before the run has already written its own colon, so only a run at the very start
      // needs both. 1,0,0,2,0,0,0,3 gives "1:0:0:2::3".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  return out;
}

bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0a: case 0x0d: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// A "%" found here has survived decoding, as in "%2541", which decodes to "%41", and is refused
// instead of being decoded again.
bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// Returns at least one part, so callers may use back(): an empty text gives one empty part, and
// "a." gives "a" and an empty one.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Values
// saturate well above 2^32; the caller rejects them as too large anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // "0x" with no digits leaves the loop nothing to read and counts as 0. A lone "0" stays decimal,
  // and "08" fails because 8 is not an octal digit.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Capping at every step keeps the arithmetic within 64 bits, as 2^40 * 16 + 15 still fits.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char ch : s) {
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    else return std::nullopt;
    if (d >= radix) return std::nullopt;
    value = std::min(kCap, value * radix + d);
  }
  return value;
}

// Decides whether a domain must be an IPv4 address, ignoring one trailing dot. An all-digit last
// part counts even when it is no valid number, so "a.09" goes on to parse_ipv4 and fails there
// instead of passing as a domain.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return true;
  return ipv4_number(last).has_value();
}

std::expected<Host, ParseError> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(ParseErrorKind::InvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail(ParseErrorKind::InvalidIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail(ParseErrorKind::InvalidIpv4);
  // The last part fills all the bytes the earlier ones leave. In "127.1" it may be anything below
  // 2^24, and the address becomes (127 << 24) + 1, which is 127.0.0.1.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(ParseErrorKind::InvalidIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return Host::ipv4(static_cast<std::uint32_t>(address));
}

bool is_hex(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a hexadecimal digit, so callers test with is_hex first. Setting bit 0x20 folds upper case
// onto lower case.
int hex_value(int c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Fills the pieces from left to right, with piece as the next index to write. "::" takes up one
// zero piece at once and compress marks the index after it; the pieces read from there on are
// moved to the end when the text is finished.
std::expected<Host, ParseError> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  const auto bad = fail(ParseErrorKind::InvalidIpv6);

  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return bad;
    // The colon after a piece is consumed along with that piece, so one met here is the second of
    // a "::", which may occur only once.
    if (at(p) == ':') {
      if (compress != -1) return bad;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 0x10 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return bad;
      // Goes back over the digits just read as hexadecimal, since they are the first decimal
      // number of the IPv4 part.
      p -= length;
      if (piece > 6) return bad;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return bad;
        }
        if (at(p) < '0' || at(p) > '9') return bad;
        while (at(p) >= '0' && at(p) <= '9') {
          int number = at(p) - '0';
          // A digit after a leading zero is refused, so "0" is accepted but "01" is not.
          if (v4 == -1) v4 = number;
          else if (v4 == 0) return bad;
          else v4 = v4 * 10 + number;
          if (v4 > 255) return bad;
          ++p;
        }
        // Two numbers share a piece: 192 and 168 give 192 * 256 + 168, or 0xc0a8. The index moves
        // on after the second and fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:" fails while "1::" goes on to the
      // compression branch.
      if (at(p) == -1) return bad;
    } else if (at(p) != -1) {
      return bad;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      // Works from the back, exchanging the pieces read after "::" with the zeros at the end. For
      // "1::2:3", compress is 2 and two pieces move: index 3 to 7, then 2 to 6.
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad;
  }
  return Host::ipv6(address);
}

// The text is neither decoded nor lower-cased. "%" is not a forbidden host byte, so escapes
// already present pass the check.
std::expected<Host, ParseError> parse_opaque_host(std::string_view in) {
  for (unsigned char c : in)
    if (is_forbidden_host_byte(c)) return fail(ParseErrorKind::InvalidHost);
  return Host::opaque(detail::encode(in, detail::EncodeSet::C0Control));
}

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

// One label through UTS #46 non-transitional processing. libidn2 reads a C
// string, so a NUL would cut the label short.
std::expected<std::string, ParseError> label_to_ascii(std::string_view label) {
  std::string text(label);
  if (text.find('\0') != std::string::npos) return fail(ParseErrorKind::InvalidDomain);
  std::uint8_t* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(text.c_str()), &out,
                          IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return fail(ParseErrorKind::InvalidDomain);
  // Copied into a string first, because the buffer belongs to libidn2 and is released on the next
  // line.
  std::string result = reinterpret_cast<const char*>(out);
  idn2_free(out);
  return result;
}

// Domain to ASCII without the strict checks (no hyphen or DNS length rules).
// Plain ASCII labels are only lower-cased; only a label that is not plain
// ASCII, or that carries the ACE prefix, goes through libidn2, so its label
// rules never reach the plain labels beside it.
std::expected<std::string, ParseError> domain_to_ascii(const std::string& domain) {
  std::string result;
  bool first = true;
  for (std::string_view label : split_dots(domain)) {
    if (!first) result += '.';
    first = false;
    bool ascii = std::all_of(label.begin(), label.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    if (ascii && !starts_with_ace_prefix(label)) {
      for (char ch : label) result += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 0x20) : ch;
      continue;
    }
    auto converted = label_to_ascii(label);
    if (!converted) return std::unexpected(converted.error());
    result += *converted;
  }
  if (result.empty()) return fail(ParseErrorKind::InvalidDomain);
  // Checked on the finished text, because decoding can bring in delimiters: "a%2Fb" arrives here
  // as "a/b" and is refused.
  for (unsigned char c : result)
    if (is_forbidden_domain_byte(c)) return fail(ParseErrorKind::InvalidDomain);
  return result;
}

}  // namespace

std::string Host::serialize() const {
  switch (kind_) {
    case HostKind::Ipv4:
      return serialize_ipv4(ipv4_);
    case HostKind::Ipv6:
      return std::string("[").append(serialize_ipv6(ipv6_)).append("]");
    case HostKind::Domain:
    case HostKind::Opaque:
    case HostKind::Empty:
      break;
  }
  return text_;
}

std::expected<Host, ParseError> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail(ParseErrorKind::InvalidIpv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // An empty host is a valid result only for opaque hosts; otherwise it is an error.
  if (is_opaque) {
    if (input.empty()) return Host::empty();
    return parse_opaque_host(input);
  }
  if (input.empty()) return fail(ParseErrorKind::EmptyHost);
  auto ascii = domain_to_ascii(zvk_common::utf8_lossy(percent_decode(input)));
  if (!ascii) return std::unexpected(ascii.error());
  // Tested on the converted text, so "127.0.0.%31" is recognised as 127.0.0.1.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return Host::domain(std::move(*ascii));
}

}  // namespace zvk_common::url
