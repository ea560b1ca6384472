#include "libs/zvk_common/src/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "libs/zvk_common/src/json/scan.h"

namespace zvk_common::json {

namespace {

// 0: written as is; 'u': \u00xx; else the letter after the backslash.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr auto kEscape = make_escape_table();

constexpr bool table_matches_scanner() {
  for (int c = 0; c < 256; ++c)
    if ((kEscape[static_cast<std::size_t>(c)] != 0) != detail::is_special(static_cast<unsigned char>(c))) return false;
  return true;
}
static_assert(table_matches_scanner(), "the escape table and the run scanner stop at the same bytes");

template <class F>
void append_float(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view t(buf, static_cast<std::size_t>(res.ptr - buf));
  out += t;
  // An integral value keeps a fraction so that it reads back as a float.
  if (t.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  const char* special = detail::find_special(p, end);
  const std::size_t at = out.size();
  if (special == end) {
    // Nothing to escape, the common case: quotes and text in one step. The
    // operation returns the length it wants rather than echoing its second
    // argument: g++ 12's library passes the grown capacity there.
    out.resize_and_overwrite(at + text.size() + 2, [&](char* buf, std::size_t) {
      buf[at] = '"';
      if (!text.empty()) std::memcpy(buf + at + 1, text.data(), text.size());
      buf[at + 1 + text.size()] = '"';
      return at + text.size() + 2;
    });
    return;
  }
  // Escapes: the plain bytes before the first go out directly; from there
  // on, output gathers in a small buffer that goes out whole when nearly
  // full. Plain bytes move eight at a time, copied before they are looked
  // at, so a run costs no call of its own.
  out.reserve(at + text.size() + 2);
  out.push_back('"');
  out.append(p, static_cast<std::size_t>(special - p));
  p = special;
  constexpr std::size_t kRoom = 512;
  constexpr std::size_t kStep = 8 + 1;  // a turn writes at most eight bytes; then the closing quote
  char buf[kRoom];
  std::size_t n = 0;
  while (p < end) {
    if (n + kStep > kRoom) {
      out.append(buf, n);
      n = 0;
    }
    const unsigned char c = static_cast<unsigned char>(*p);
    if (const char e = kEscape[c]; e != 0) {
      buf[n++] = '\\';
      if (e == 'u') {
        static constexpr char kHex[] = "0123456789abcdef";
        buf[n++] = 'u';
        buf[n++] = '0';
        buf[n++] = '0';
        buf[n++] = kHex[c >> 4];
        buf[n++] = kHex[c & 0xF];
      } else {
        buf[n++] = e;
      }
      ++p;
    } else if (end - p >= 8) {
      std::memcpy(buf + n, p, 8);
      const std::size_t plain = detail::special_index(p);
      n += plain;
      p += plain;
    } else {
      buf[n++] = static_cast<char>(c);
      ++p;
    }
  }
  buf[n++] = '"';
  out.append(buf, n);
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

void append_f32(std::string& out, float v) { append_float(out, v); }
void append_f64(std::string& out, double v) { append_float(out, v); }

void append_value(std::string& out, const BufferedValue& value) {
  switch (value.kind()) {
    case ValueKind::Null:
      append_null(out);
      return;
    case ValueKind::Bool:
      append_bool(out, std::get<bool>(value.v));
      return;
    case ValueKind::Unsigned:
      append_u64(out, std::get<std::uint64_t>(value.v));
      return;
    case ValueKind::Signed:
      append_i64(out, std::get<std::int64_t>(value.v));
      return;
    case ValueKind::Float:
      append_f64(out, std::get<double>(value.v));
      return;
    case ValueKind::String:
      append_string(out, std::get<std::string>(value.v));
      return;
    case ValueKind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : std::get<BufferedArray>(value.v)) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case ValueKind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : std::get<BufferedObject>(value.v)) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, m.name);
        out.push_back(':');
        append_value(out, m.value);
      }
      out.push_back('}');
      return;
    }
  }
}

void Writer::value_start() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::key(std::string_view name) {
  value_start();
  append_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::open(char c) {
  value_start();
  out_.push_back(c);
  first_.push_back(true);
}

void Writer::close(char c) {
  out_.push_back(c);
  if (!first_.empty()) first_.pop_back();
}

}  // namespace zvk_common::json
