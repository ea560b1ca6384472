#pragma once
// TOML reading (toml++) and our own writer of the pretty form that the record
// files use: literal strings where TOML allows them, arrays of two or more
// elements one per line with four-space indent and a trailing comma.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "libs/zvk_common/src/config/records.h"

namespace zvk_common::config {

// A TOML string for the text: a literal string where TOML allows it, else an
// escaped basic string (multi-line when the text holds a line break).
std::string toml_string(std::string_view text);

// A multi-line TOML string: the literal form ("'''", line break, the text
// unchanged, "'''") unless the text holds "'''" or a control character other
// than tab and line feed; then the multi-line basic form with escapes.
std::string toml_multiline_string(std::string_view text);

// A bare key when it may be one, else a quoted key.
std::string toml_key(std::string_view key);

// The inline form of a value (arrays of two or more elements spread over
// lines at the given indent).
std::string toml_inline_value(const TomlValue& value, int indent = 0);

// Builds a TOML document: top-level key/value lines first, then tables.
class TomlWriter {
 public:
  void key_value(std::string_view key, const TomlValue& value);
  void key_string(std::string_view key, std::string_view text);
  void key_int(std::string_view key, std::int64_t v);
  void key_bool(std::string_view key, bool v);
  void key_byte_arrays(std::string_view key, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
  // Starts "[name]"; the key/value calls that follow go into that table.
  void table(std::string_view name);
  std::string finish() &&;
  const std::string& text() const { return out_; }

 private:
  std::string out_;
};

}  // namespace zvk_common::config
