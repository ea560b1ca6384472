/*
 * Turns TomlValue trees into pretty TOML text and converts them to and from toml++ nodes. The
 * writer appends finished lines to one buffer, and its values all pass through the same quoting
 * and layout rules, so that what is written reads back with the same type and content. TOML
 * assigns a key to the last table header above it, so callers must write top-level keys before
 * opening the first table.
 */
#include "libs/zvk_common/src/config/toml_io.h"

#include <fmt/format.h>

#include <cmath>
#include <sstream>

#include "libs/zvk_common/src/config/toml_node.h"

namespace zvk_common::config {

namespace {

// The parameter is unsigned so that the bytes of multi-byte UTF-8 characters, 0x80 and above, do
// not turn negative and count as control characters.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A literal string holds no "'", no line break and no control character but tab.
bool literal_allowed(std::string_view text) {
  // Line breaks need no test of their own: they lie below 0x20 and are refused as control
  // characters.
  for (unsigned char c : text) {
    if (c == '\'') return false;
    if (is_control(c) && c != '\t') return false;
  }
  return true;
}

// Escapes text for a double-quoted string. Every quote is escaped, so the text cannot close the
// string early, even between triple quotes. `keep_newlines` is for that triple-quoted form; on a
// single line a raw line break would be invalid.
std::string escape_basic(std::string_view text, bool keep_newlines) {
  std::string out;
  out.reserve(text.size() + 2);
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += keep_newlines ? "\n" : "\\n"; break;
      default:
        if (is_control(c)) out += fmt::format("\\u{:04X}", c);
        else out += static_cast<char>(c);
    }
  }
  return out;
}

std::string toml_string_single_line(std::string_view text) {
  // Appended piece by piece: g++ 12 at -O3 warns about "..." + string&&.
  std::string out;
  // The literal form is preferred because nothing in it needs escaping: a\b becomes 'a\b', while
  // it's has to become "it's".
  if (literal_allowed(text)) {
    out.reserve(text.size() + 2);
    out.append("'").append(text).append("'");
    return out;
  }
  out.append("\"").append(escape_basic(text, false)).append("\"");
  return out;
}

std::string format_float(double v) {
  if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", v);
  // Digits alone would read back as an integer, so 3 becomes 3.0. A text with an exponent is
  // already a float, and the "n" in the set covers nan and inf.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Arrays spread over lines when `multiline`; inline tables always stay on one
// line, and so does everything inside them.
std::string value_text(const TomlValue& value, int indent, bool multiline) {
  // Picks the text form by the alternative the value holds. Date-times are written bare, as quotes
  // would turn them into strings.
  struct Visitor {
    int indent;
    bool multiline;
    std::string operator()(const std::string& s) const {
      return multiline ? toml_string(s) : toml_string_single_line(s);
    }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return format_float(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const TomlValue::DateTime& d) const { return d.text; }
    std::string operator()(const TomlValue::Array& a) const {
      if (a.empty()) return "[]";
      // An array of one element stays on its line, and everything nested in it does too, because
      // the flag is passed on as false.
      if (!multiline || a.size() < 2) {
        std::string out = "[";
        for (std::size_t i = 0; i < a.size(); ++i) {
          if (i) out += ", ";
          out += value_text(a[i], indent, false);
        }
        return out + "]";
      }
      // With indent 0, the array 1, 2 gives "[", then "1," and "2," behind four spaces each, then
      // "]" at the start of a line. TOML allows the comma after the last element of an array.
      std::string pad(static_cast<std::size_t>(indent + 4), ' ');
      std::string out = "[\n";
      for (const auto& e : a) out += pad + value_text(e, indent + 4, true) + ",\n";
      return out + std::string(static_cast<std::size_t>(indent), ' ') + "]";
    }
    std::string operator()(const TomlValue::Table& t) const {
      if (t.empty()) return "{}";
      std::string out = "{ ";
      bool first = true;
      for (const auto& [k, v] : t) {
        // Commas go between the entries only, since TOML 1.0 allows neither a trailing comma nor a
        // line break between the entries of an inline table.
        if (!first) out += ", ";
        first = false;
        out += toml_key(k) + " = " + value_text(v, indent, false);
      }
      return out + " }";
    }
  };
  return std::visit(Visitor{indent, multiline}, value.value);
}

}  // namespace

// Readers drop a line break directly after the opening quotes, so the one added here is not part
// of the value, and a text that itself begins with a line break keeps it.
std::string toml_string(std::string_view text) {
  if (text.find('\n') != std::string_view::npos) return "\"\"\"\n" + escape_basic(text, true) + "\"\"\"";
  return toml_string_single_line(text);
}

// Uses the literal triple-quoted form where it can. A run of three apostrophes would end it early,
// and control characters other than tab and line break are not allowed in it, so a carriage
// return, for instance, forces the escaped form.
std::string toml_multiline_string(std::string_view text) {
  bool literal = text.find("'''") == std::string_view::npos;
  for (unsigned char c : text)
    if (is_control(c) && c != '\t' && c != '\n') literal = false;
  if (literal) return "'''\n" + std::string(text) + "'''";
  return "\"\"\"\n" + escape_basic(text, true) + "\"\"\"";
}

// An empty key must be quoted, as must one with a dot: a.b written bare would mean key b in table
// a. Keys use the single-line form even when they hold a line break, since TOML has no multi-line
// keys.
std::string toml_key(std::string_view key) {
  bool bare = !key.empty();
  for (unsigned char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) bare = false;
  if (bare) return std::string(key);
  return toml_string_single_line(key);
}

std::string toml_inline_value(const TomlValue& value, int indent) { return value_text(value, indent, true); }

void TomlWriter::key_value(std::string_view key, const TomlValue& value) {
  out_ += toml_key(key) + " = " + toml_inline_value(value, 0) + "\n";
}

void TomlWriter::key_string(std::string_view key, std::string_view text) {
  out_ += toml_key(key) + " = " + toml_string(text) + "\n";
}

void TomlWriter::key_int(std::string_view key, std::int64_t v) {
  out_ += toml_key(key) + " = " + std::to_string(v) + "\n";
}

void TomlWriter::key_bool(std::string_view key, bool v) {
  out_ += toml_key(key) + " = " + (v ? "true" : "false") + "\n";
}

// Writes two byte strings as an array of two integer arrays. The outer array has two elements and
// so is always spread over lines; for {1, 2} and {3} the first inner array is spread as well and
// the second stays as [3]. Empty input gives [] and keeps its place in the pair.
void TomlWriter::key_byte_arrays(std::string_view key, std::span<const std::uint8_t> a,
                                 std::span<const std::uint8_t> b) {
  auto to_array = [](std::span<const std::uint8_t> bytes) {
    TomlValue::Array arr;
    arr.reserve(bytes.size());
    for (auto x : bytes) arr.emplace_back().value = static_cast<std::int64_t>(x);
    return TomlValue{std::move(arr)};
  };
  TomlValue::Array pair;
  pair.reserve(2);
  pair.push_back(to_array(a));
  pair.push_back(to_array(b));
  key_value(key, TomlValue{std::move(pair)});
}

void TomlWriter::table(std::string_view name) {
  // A blank line sets the table off from what precedes it, but the text never begins with one.
  if (!out_.empty()) out_ += "\n";
  out_.append("[").append(toml_key(name)).append("]\n");
}

// Callable only on an expiring writer, as it moves the buffer out and leaves nothing dependable to
// append to.
std::string TomlWriter::finish() && { return std::move(out_); }

TomlValue toml_value_from_node(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return TomlValue{std::string(node.as_string()->get())};
    case toml::node_type::integer: return TomlValue{node.as_integer()->get()};
    case toml::node_type::floating_point: return TomlValue{node.as_floating_point()->get()};
    case toml::node_type::boolean: return TomlValue{node.as_boolean()->get()};
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
      std::ostringstream ss;
      // The visitor is compiled for every node type, so the constexpr test is needed to stream
      // only the date and time types. Their printed text is what gets stored.
      node.visit([&](const auto& v) {
        if constexpr (toml::is_date<decltype(v)> || toml::is_time<decltype(v)> || toml::is_date_time<decltype(v)>)
          ss << v;
      });
      return TomlValue{TomlValue::DateTime{ss.str()}};
    }
    case toml::node_type::array: {
      TomlValue::Array out;
      for (const auto& e : *node.as_array()) out.push_back(toml_value_from_node(e));
      return TomlValue{std::move(out)};
    }
    case toml::node_type::table: {
      TomlValue::Table out;
      for (const auto& [k, v] : *node.as_table()) out.emplace(std::string(k.str()), toml_value_from_node(v));
      return TomlValue{std::move(out)};
    }
    case toml::node_type::none: break;
  }
  // A node without a type ends as an empty string.
  return TomlValue{std::string()};
}

// The reverse of toml_value_from_node, building a separate tree that the caller owns.
std::unique_ptr<toml::node> toml_node_from_value(const TomlValue& value) {
  struct Visitor {
    std::unique_ptr<toml::node> operator()(const std::string& s) const { return std::make_unique<toml::value<std::string>>(s); }
    std::unique_ptr<toml::node> operator()(std::int64_t v) const { return std::make_unique<toml::value<std::int64_t>>(v); }
    std::unique_ptr<toml::node> operator()(double v) const { return std::make_unique<toml::value<double>>(v); }
    std::unique_ptr<toml::node> operator()(bool v) const { return std::make_unique<toml::value<bool>>(v); }
    std::unique_ptr<toml::node> operator()(const TomlValue::DateTime& d) const {
      try {
        // toml++ has to rebuild the date type from its text, so the text is parsed as the value of
        // a throwaway key. Text that does not parse is kept as a string instead of failing the
        // conversion.
        auto doc = toml::parse("v = " + d.text);
        if (const toml::node* n = doc.get("v")) {
          std::unique_ptr<toml::node> out;
          // The visit reveals the concrete node type, so the copy is a date, time or date-time
          // node that outlives the parsed document.
          n->visit([&](const auto& v) { out = std::make_unique<std::decay_t<decltype(v)>>(v); });
          return out;
        }
      } catch (const toml::parse_error&) {
      }
      return std::make_unique<toml::value<std::string>>(d.text);
    }
    std::unique_ptr<toml::node> operator()(const TomlValue::Array& a) const {
      auto out = std::make_unique<toml::array>();
      // The temporary child lives until the end of this statement, long enough for its content to
      // be moved into the array.
      for (const auto& e : a) out->push_back(std::move(*toml_node_from_value(e)));
      return out;
    }
    std::unique_ptr<toml::node> operator()(const TomlValue::Table& t) const {
      auto out = std::make_unique<toml::table>();
      for (const auto& [k, v] : t) out->insert_or_assign(k, std::move(*toml_node_from_value(v)));
      return out;
    }
  };
  return std::visit(Visitor{}, value.value);
}

}  // namespace zvk_common::config
