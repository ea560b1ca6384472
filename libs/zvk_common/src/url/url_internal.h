#pragma once
// Pieces shared by the URL parser's source files.

#include <expected>
#include <string>
#include <string_view>

#include "libs/zvk_common/src/url/url.h"

namespace zvk_common::url::detail {

inline std::unexpected<ParseError> fail(ParseErrorKind kind) { return std::unexpected(ParseError{kind}); }

// The percent-encode sets. Every set holds the C0 controls and every byte
// above 0x7e.
enum class EncodeSet {
  C0Control,
  Fragment,      // + space " < > `
  Query,         // + space " # < >
  SpecialQuery,  // Query + '
  Path,          // Query + ? ^ ` { }
  Userinfo,      // Path + / : ; = @ [ \ ] ^ |
};

bool in_encode_set(unsigned char c, EncodeSet set);
std::string encode(std::string_view bytes, EncodeSet set);
void encode_byte(unsigned char c, EncodeSet set, std::string& out);

}  // namespace zvk_common::url::detail
