/*
 * Checks the head of an HTTP/1.0 or 1.1 response and yields its status code, or a text naming the
 * first rule broken. One position moves forward through the status line and then the headers,
 * whose names and values are checked but not kept.
 */
#include "libs/zvk_common/src/proxy/http_head.h"

namespace zvk_common::proxy {
namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps capitals to small letters. Neighbours stay out: '@' becomes '`', just
  // below 'a', and '[' becomes '{', just above 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Text of a reason phrase or a header value: visible characters, space,
// tab and bytes above 0x7F.
bool is_text_char(unsigned char c) { return c == '\t' || c == ' ' || (c > 0x20 && c != 0x7F); }

// Takes a line end (CR LF or LF) at `pos`; false when there is none.
bool take_newline(std::string_view s, std::size_t& pos) {
  if (pos < s.size() && s[pos] == '\r') {
    if (pos + 1 < s.size() && s[pos + 1] == '\n') {
      pos += 2;
      return true;
    }
    return false;
  }
  if (pos < s.size() && s[pos] == '\n') {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

std::expected<std::optional<std::uint16_t>, std::string> parse_response_head(std::string_view s,
                                                                             std::size_t max_headers) {
  std::size_t pos = 0;
  // Empty lines before the status line are skipped; input with nothing else yields no code and no
  // error.
  while (take_newline(s, pos)) {
  }
  if (pos == s.size()) return std::nullopt;

  // A short input gives a shorter substr that cannot match, and the size check comes before the
  // read of the minor version digit.
  if (s.substr(pos, 7) != "HTTP/1." || pos + 8 > s.size() || (s[pos + 7] != '0' && s[pos + 7] != '1'))
    return std::unexpected("invalid HTTP version");
  pos += 8;
  if (pos >= s.size() || s[pos] != ' ') return std::unexpected("invalid HTTP version");
  ++pos;
  std::uint16_t code = 0;
  // Exactly three digits are read: "404" grows as 4, 40, 404. A fourth digit fails below as an
  // invalid new line.
  for (int i = 0; i < 3; ++i, ++pos) {
    if (pos >= s.size() || s[pos] < '0' || s[pos] > '9') return std::unexpected("invalid status code");
    code = static_cast<std::uint16_t>(code * 10 + (s[pos] - '0'));
  }
  if (pos < s.size() && s[pos] == ' ') {
    ++pos;
    while (pos < s.size() && s[pos] != '\r' && s[pos] != '\n') {
      if (!is_text_char(static_cast<unsigned char>(s[pos]))) return std::unexpected("invalid reason phrase");
      ++pos;
    }
  }
  if (!take_newline(s, pos)) return std::unexpected("invalid new line");

  std::size_t headers = 0;
  for (;;) {
    if (take_newline(s, pos)) break;
    if (pos >= s.size()) break;  // the caller stops reading at the empty line
    // Counted before parsing, so exactly max_headers headers are still accepted.
    if (++headers > max_headers) return std::unexpected("too many headers");
    std::size_t name_start = pos;
    while (pos < s.size() && is_token_char(static_cast<unsigned char>(s[pos]))) ++pos;
    // The colon must follow the name directly; "Name :" is refused.
    if (pos == name_start || pos >= s.size() || s[pos] != ':') return std::unexpected("invalid header name");
    ++pos;
    while (pos < s.size() && s[pos] != '\r' && s[pos] != '\n') {
      if (!is_text_char(static_cast<unsigned char>(s[pos]))) return std::unexpected("invalid header value");
      ++pos;
    }
    if (!take_newline(s, pos)) return std::unexpected("invalid new line");
  }
  return code;
}

}  // namespace zvk_common::proxy
