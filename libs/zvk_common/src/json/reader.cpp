/*
 * Pull parsing of one JSON text: a cursor moves forward over the bytes, and each call consumes one
 * token or reports a positioned error. The typed reads and the begin calls first go through
 * peek_kind(), which skips whitespace and classifies the value by its first byte, then hand over
 * to a scanner that expects the cursor on that byte. Arrays and objects are walked by the caller,
 * who alternates next_element() or next_key() with exactly one read or skip. read_value() drives
 * those same calls recursively to build a tree, while skip_value() runs its own loop with an
 * explicit stack. Cursor, nesting budget and the two string buffers are shared by all of these, so
 * a returned view lasts only until its buffer is reused.
 */
#include "libs/zvk_common/src/json/reader.h"
#include "libs/zvk_common/src/base/utf8.h"
#include "libs/zvk_common/src/json/scan.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>

namespace zvk_common::json {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15 for a hex digit of either case and -1 for any other byte, which scan_string()
// turns into an "invalid escape" error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// Infinity or zero for a decimal text that does not fit a double; decided by
// the position of its first significant digit.
double out_of_range_value(std::string_view t) {
  bool neg = !t.empty() && t[0] == '-';
  long long lead = 0;  // decimal exponent of the first significant digit
  bool seen = false;
  // Counts integer digits from the first nonzero one on, so leading zeros add nothing to the
  // magnitude.
  long long int_digits = 0;
  long long zeros_after_point = 0;
  std::size_t i = neg ? 1 : 0;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    if (seen || t[i] != '0') {
      seen = true;
      ++int_digits;
    }
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && is_digit(t[i]); ++i) {
      if (!seen) {
        if (t[i] == '0') {
          ++zeros_after_point;
        } else {
          seen = true;
        }
      }
    }
  }
  long long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
    for (; i < t.size() && is_digit(t[i]); ++i) {
      // Accumulation stops once the exponent reaches 1'000'000'000, so it peaks at 9'999'999'999
      // and cannot overflow a long long however many digits follow. The remaining digits are still
      // stepped over.
      if (exp < 1'000'000'000) exp = exp * 10 + (t[i] - '0');
    }
    if (eneg) exp = -exp;
  }
  // "123e400" has three integer digits, so lead is 2 + 400 = 402 and the result is infinity.
  // "0.001e-400" has two zeros after the point, so lead is -3 - 400 = -403 and the result is zero.
  // The caller has already learnt that the value does not fit, so the sign of lead is enough to
  // tell the two cases apart.
  lead = (int_digits > 0 ? int_digits - 1 : -(zeros_after_point + 1)) + exp;
  double mag = lead > 0 ? HUGE_VAL : 0.0;
  // Negating keeps the sign in both cases: a negative text gives minus infinity or negative zero.
  return neg ? -mag : mag;
}

}  // namespace


std::string describe_number(const Number& n) {
  switch (n.cls) {
    case Number::Class::Unsigned:
      return fmt::format("integer `{}`", n.u);
    case Number::Class::Signed:
      return fmt::format("integer `{}`", n.i);
    case Number::Class::Float:
      break;
  }
  // The Float case leaves the switch to end here, so a class value outside the enumerators also
  // gets a description.
  return fmt::format("floating point `{}`", n.f);
}

// The phrases carry their own article because they are placed straight into messages such as
// "invalid type: a string, expected null".
const char* kind_description(ValueKind kind) {
  switch (kind) {
    case ValueKind::Null:
      return "null";
    case ValueKind::Bool:
      return "a boolean";
    case ValueKind::Unsigned:
    case ValueKind::Signed:
      return "an integer";
    case ValueKind::Float:
      return "a floating point number";
    case ValueKind::String:
      return "a string";
    case ValueKind::Array:
      return "an array";
    case ValueKind::Object:
      return "an object";
  }
  return "a value";
}

Reader::Reader(std::string_view text, ReaderOptions options)
    : text_(text), budget_(options.depth_budget), options_(options) {
  // A constructor has no Result to return, so a failed check is only remembered here. peek_kind()
  // and finish() report it later, and peek() answers '\0' meanwhile. With check_utf8 off, the
  // bytes are read without this test.
  if (options_.check_utf8 && !is_valid_utf8(text_)) utf8_bad_ = true;
}

Error Reader::error(ErrorKind kind, std::string message) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  // Clamped so that a cursor at or past the end reports the place just after the last byte and the
  // loop stays inside the text.
  std::size_t end = pos_ < text_.size() ? pos_ : text_.size();
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error{kind, std::move(message), line, end - line_start + 1};
}

Error Reader::place(Error e) const {
  // Real lines start at 1, so 0 marks an error made without a position, such as those from
  // number_to_integer().
  if (e.line != 0) return e;
  return error(e.kind, std::move(e.message));
}

// `what` completes the sentence "end of text ...", so callers pass a phrase such as "inside a
// string".
Error Reader::eof_error(const char* what) const {
  return error(ErrorKind::EndOfText, std::string("end of text ") + what);
}

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

char Reader::peek() {
  // The '\0' returned here is the same as at the end of the text, so a caller that must tell the
  // two apart needs peek_kind() or finish(), which return the error.
  if (utf8_bad_) return '\0';
  skip_ws();
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

// Decides from one byte and consumes only whitespace, so repeated calls give the same answer. The
// rest of the token is not checked: "tru" is reported as Bool here and fails later in literal().
Result<ValueKind> Reader::peek_kind() {
  if (utf8_bad_) return std::unexpected(error(ErrorKind::InvalidUtf8, "text is not valid UTF-8"));
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(eof_error("where a value was expected"));
  char c = text_[pos_];
  switch (c) {
    case '"':
      return ValueKind::String;
    case 't':
    case 'f':
      return ValueKind::Bool;
    case 'n':
      return ValueKind::Null;
    case '[':
      return ValueKind::Array;
    case '{':
      return ValueKind::Object;
    default:
      // The class of a number is known only after scanning it whole, so Unsigned serves as the
      // mark for all numbers. Callers compare with that one kind.
      if (c == '-' || is_digit(c)) return ValueKind::Unsigned;
  }
  return std::unexpected(error(ErrorKind::Syntax, "expected a value"));
}

// The cursor stays on the first byte of the value, so the error points at it and the caller can
// still read it as another type. If no value can start there, the error from peek_kind() is
// returned instead of a type mismatch.
Error Reader::invalid_type_here(const char* expected) {
  auto k = peek_kind();
  if (!k) return k.error();
  // Unsigned may stand for a negative or fractional number at this point, so kind_description()
  // would wrongly say "an integer".
  const char* found = *k == ValueKind::Unsigned ? "a number" : kind_description(*k);
  return error(ErrorKind::InvalidType, fmt::format("invalid type: {}, expected {}", found, expected));
}

// Compares byte by byte so that a mismatch is reported at the offending byte and a text cut short,
// such as "tru", gives EndOfText rather than Syntax. The byte after the word is not examined: in
// "nullx" the x is left for the next call to refuse.
Result<void> Reader::literal(std::string_view word) {
  for (char w : word) {
    if (pos_ >= text_.size()) return std::unexpected(eof_error("inside a literal"));
    if (text_[pos_] != w) return std::unexpected(error(ErrorKind::Syntax, "invalid literal"));
    ++pos_;
  }
  return {};
}

Result<void> Reader::read_null() {
  auto k = peek_kind();
  if (!k) return std::unexpected(k.error());
  if (*k != ValueKind::Null) return std::unexpected(invalid_type_here("null"));
  return literal("null");
}

Result<bool> Reader::read_bool() {
  auto k = peek_kind();
  if (!k) return std::unexpected(k.error());
  if (*k != ValueKind::Bool) return std::unexpected(invalid_type_here("a boolean"));
  // peek_kind() has left the cursor on 't' or 'f', so this byte alone selects the word to match.
  if (text_[pos_] == 't') {
    if (auto r = literal("true"); !r) return std::unexpected(r.error());
    return true;
  }
  if (auto r = literal("false"); !r) return std::unexpected(r.error());
  return false;
}

Result<Number> Reader::read_number() {
  auto k = peek_kind();
  if (!k) return std::unexpected(k.error());
  if (*k != ValueKind::Unsigned) return std::unexpected(invalid_type_here("a number"));
  return scan_number();
}

// Expects the cursor on '-' or a digit; peek_kind() or the caller's switch has made sure of that.
// The text is checked against the JSON grammar while the integer value is gathered. A plain
// integer is returned exactly, and everything else is converted from the whole slice at the end.
Result<Number> Reader::scan_number() {
  std::size_t start = pos_;
  bool neg = false;
  if (text_[pos_] == '-') {
    neg = true;
    ++pos_;
  }
  if (pos_ >= text_.size()) return std::unexpected(eof_error("inside a number"));
  if (!is_digit(text_[pos_])) return std::unexpected(error(ErrorKind::Syntax, "invalid number"));
  std::uint64_t mant = 0;
  bool overflow = false;
  if (text_[pos_] == '0') {
    ++pos_;
    // A zero must stand alone before the point or exponent: "0.5" and "0e1" pass, "012" is refused
    // with the cursor on the 1.
    if (pos_ < text_.size() && is_digit(text_[pos_]))
      return std::unexpected(error(ErrorKind::Syntax, "invalid number: leading zero"));
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      unsigned d = static_cast<unsigned>(text_[pos_] - '0');
      if (!overflow) {
        // Tests before multiplying, so the uint64 cannot wrap. With mant at 1844674407370955161, a
        // further 5 is allowed because the limit (UINT64_MAX - 5) / 10 is the same number. A
        // further 6 lowers the limit by one and sets overflow.
        if (mant > (UINT64_MAX - d) / 10) {
          overflow = true;
        } else {
          mant = mant * 10 + d;
        }
      }
      // Digits are consumed even after an overflow, since the slice converted below has to cover
      // the complete number.
      ++pos_;
    }
  }
  // An integer beyond 64 bits is carried on as a double, with the loss of precision that brings,
  // instead of being an error.
  bool is_float = overflow;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(eof_error("inside a number"));
    if (!is_digit(text_[pos_])) return std::unexpected(error(ErrorKind::Syntax, "invalid number"));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    is_float = true;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(eof_error("inside a number"));
    if (!is_digit(text_[pos_])) return std::unexpected(error(ErrorKind::Syntax, "invalid number"));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    is_float = true;
  }
  Number n;
  if (!is_float) {
    if (!neg) {
      n.cls = Number::Class::Unsigned;
      n.u = mant;
      return n;
    }
    // The negative range reaches one further than the positive. A larger magnitude, as in
    // -9223372036854775809, falls through to the double conversion. "-0" passes here and becomes
    // Signed with value 0.
    if (mant <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      n.cls = Number::Class::Signed;
      // 2^63 has no positive int64 counterpart to negate, so that one magnitude is mapped to
      // INT64_MIN directly.
      n.i = mant == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                               : -static_cast<std::int64_t>(mant);
      return n;
    }
  }
  n.cls = Number::Class::Float;
  std::string_view t = text_.substr(start, pos_ - start);
  double d = 0;
  // from_chars() ignores the locale, unlike strtod(). It also accepts forms JSON forbids, such as
  // "1." or "inf", which is why the grammar is enforced above before it sees the slice.
  auto res = std::from_chars(t.data(), t.data() + t.size(), d);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars() leaves d unchanged when the value is out of range and does not say in which
    // direction, so the text is examined again.
    d = out_of_range_value(t);
  } else if (res.ec != std::errc{}) {
    return std::unexpected(error(ErrorKind::Syntax, "invalid number"));
  }
  n.f = d;
  return n;
}

Result<std::string_view> Reader::read_string() {
  auto k = peek_kind();
  if (!k) return std::unexpected(k.error());
  if (*k != ValueKind::String) return std::unexpected(invalid_type_here("a string"));
  // Uses scratch_, which read_value() and skip_value() also write to, so the returned view must be
  // copied before any of them runs.
  return scan_string(scratch_);
}

// Expects the cursor on the opening quote and leaves it after the closing one. A string without
// escapes is returned as a view into the text itself, with no copy. Otherwise the view refers to
// `scratch` and dies with its next use. Callers can't tell which they got, so they must assume the
// shorter lifetime.
Result<std::string_view> Reader::scan_string(std::string& scratch) {
  ++pos_;  // opening quote
  const char* data = text_.data();
  const char* end = data + text_.size();
  std::size_t n = text_.size();
  const char* start = data + pos_;
  const char* stop = detail::find_special(start, end);
  pos_ = static_cast<std::size_t>(stop - data);
  if (stop == end) return std::unexpected(eof_error("inside a string"));
  // A backslash or control byte at `stop` goes on to the loop below, which also reports the
  // control byte.
  if (*stop == '"') {
    ++pos_;
    return std::string_view(start, static_cast<std::size_t>(stop - start));
  }
  // Escapes: build the text in the scratch buffer, a run at a time. Each
  // turn of the loop starts at a quote, a backslash or a control byte.
  scratch.assign(start, static_cast<std::size_t>(stop - start));
  // In ab\ncd, with a backslash and an n in the middle, the buffer starts as "ab", the escape adds
  // a line feed, and the run "cd" is appended whole before the closing quote ends the loop.
  while (pos_ < n) {
    unsigned char c = static_cast<unsigned char>(data[pos_]);
    if (c == '"') {
      ++pos_;
      return std::string_view(scratch);
    }
    if (c < 0x20) return std::unexpected(error(ErrorKind::Syntax, "control character in a string"));
    ++pos_;  // the backslash
    if (pos_ >= n) return std::unexpected(eof_error("inside a string"));
    char e = data[pos_++];
    switch (e) {
      case '"':
        scratch.push_back('"');
        break;
      case '\\':
        scratch.push_back('\\');
        break;
      case '/':
        scratch.push_back('/');
        break;
      case 'b':
        scratch.push_back('\b');
        break;
      case 'f':
        scratch.push_back('\f');
        break;
      case 'n':
        scratch.push_back('\n');
        break;
      case 'r':
        scratch.push_back('\r');
        break;
      case 't':
        scratch.push_back('\t');
        break;
      case 'u': {
        auto hex4 = [&]() -> Result<char32_t> {
          // Checked once for all four digits, so the loop below can index freely. Moving the
          // cursor to the end makes the error point there.
          if (pos_ + 4 > n) {
            pos_ = n;
            return std::unexpected(eof_error("inside a string"));
          }
          char32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            int h = hex_value(data[pos_]);
            if (h < 0) return std::unexpected(error(ErrorKind::Syntax, "invalid escape"));
            v = (v << 4) | static_cast<char32_t>(h);
            ++pos_;
          }
          return v;
        };
        auto cp = hex4();
        if (!cp) return std::unexpected(cp.error());
        char32_t v = *cp;
        // A trailing half is legal only directly after a leading half, and the branch below
        // consumes it there. One met first has no partner and no UTF-8 encoding.
        if (v >= 0xDC00 && v <= 0xDFFF)
          return std::unexpected(error(ErrorKind::Syntax, "lone trailing surrogate in a string"));
        if (v >= 0xD800 && v <= 0xDBFF) {
          if (pos_ + 2 > n) {
            pos_ = n;
            return std::unexpected(eof_error("inside a string"));
          }
          if (data[pos_] != '\\' || data[pos_ + 1] != 'u')
            return std::unexpected(error(ErrorKind::Syntax, "unpaired surrogate in a string"));
          pos_ += 2;
          auto lo = hex4();
          if (!lo) return std::unexpected(lo.error());
          if (*lo < 0xDC00 || *lo > 0xDFFF)
            return std::unexpected(error(ErrorKind::Syntax, "unpaired surrogate in a string"));
          // Each half carries ten bits above the first 0x10000 code points. For D83D and DE00 this
          // is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          v = 0x10000 + ((v - 0xD800) << 10) + (*lo - 0xDC00);
        }
        append_utf8(scratch, v);
        break;
      }
      default:
        return std::unexpected(error(ErrorKind::Syntax, "invalid escape"));
    }
    // Copies everything up to the next quote, backslash or control byte, which restores the
    // condition the loop relies on. If the run reaches the end of the text, the loop stops and the
    // string is reported as unterminated.
    const char* run = data + pos_;
    stop = detail::find_special(run, end);
    scratch.append(run, static_cast<std::size_t>(stop - run));
    pos_ = static_cast<std::size_t>(stop - data);
  }
  return std::unexpected(eof_error("inside a string"));
}

Result<void> Reader::enter() {
  // Refusing at 1 rather than 0 means a budget of 2 allows a single level, while 0 or 1 allows no
  // container at all; scalars can still be read. The unit is returned by leave() when the closing
  // bracket is consumed.
  if (budget_ <= 1) return std::unexpected(error(ErrorKind::Depth, "recursion limit exceeded"));
  --budget_;
  return {};
}

Result<void> Reader::begin_array() {
  auto k = peek_kind();
  if (!k) return std::unexpected(k.error());
  if (*k != ValueKind::Array) return std::unexpected(invalid_type_here("an array"));
  // Taken before the bracket is consumed, so a Depth error points at the bracket and leaves both
  // cursor and budget unchanged.
  if (auto r = enter(); !r) return r;
  ++pos_;
  return {};
}

Result<void> Reader::begin_object() {
  auto k = peek_kind();
  if (!k) return std::unexpected(k.error());
  if (*k != ValueKind::Object) return std::unexpected(invalid_type_here("an object"));
  if (auto r = enter(); !r) return r;
  ++pos_;
  return {};
}

// After true the caller must consume exactly one value, because the next call expects a comma or
// the closing bracket. After false the array is finished and must not be asked again.
Result<bool> Reader::next_element(bool& first) {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(eof_error("inside an array"));
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    leave();
    return false;
  }
  // A comma before the first element is not examined here: in "[,1]" this returns true and the
  // following read fails with "expected a value".
  if (!first) {
    if (c != ',') return std::unexpected(error(ErrorKind::Syntax, "expected `,` or `]`"));
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(eof_error("inside an array"));
    // The check for the closing bracket at the top would otherwise accept "[1,]" on the next call,
    // so it is refused right after the comma.
    if (text_[pos_] == ']') return std::unexpected(error(ErrorKind::Syntax, "trailing comma"));
  }
  first = false;
  return true;
}

Result<std::optional<std::string_view>> Reader::next_key_only(bool& first) {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(eof_error("inside an object"));
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    leave();
    // An empty optional means the object was closed. It differs from a member whose name is the
    // empty string, which arrives as an engaged optional.
    return std::optional<std::string_view>{};
  }
  if (!first) {
    if (c != ',') return std::unexpected(error(ErrorKind::Syntax, "expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(eof_error("inside an object"));
    if (text_[pos_] == '}') return std::unexpected(error(ErrorKind::Syntax, "trailing comma"));
  }
  first = false;
  if (text_[pos_] != '"') return std::unexpected(error(ErrorKind::Syntax, "key must be a string"));
  // Names have their own buffer, so reading a string value does not overwrite the current name.
  // Names inside a nested object do reuse it.
  auto name = scan_string(key_scratch_);
  if (!name) return std::unexpected(name.error());
  return std::optional<std::string_view>{*name};
}

Result<void> Reader::expect_colon() {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(eof_error("inside an object"));
  if (text_[pos_] != ':') return std::unexpected(error(ErrorKind::Syntax, "expected `:`"));
  ++pos_;
  return {};
}

Result<std::optional<std::string_view>> Reader::next_key(bool& first) {
  auto name = next_key_only(first);
  // An error or the end of the object is passed on as it is, since no colon follows in either
  // case.
  if (!name || !*name) return name;
  if (auto r = expect_colon(); !r) return std::unexpected(r.error());
  return name;
}

// Checks the same grammar as the reading calls but keeps the open containers in a heap string
// instead of call frames. For [1,{"a":2}] the stack grows to "[" and then "[{", shrinks at each
// closing bracket, and the function returns when it is empty. Both string buffers may be
// overwritten, so views obtained earlier must not be used afterwards.
Result<void> Reader::skip_value() {
  std::string stack;  // '[' or '{' per open container
  auto k = peek_kind();
  if (!k) return std::unexpected(k.error());
  while (true) {
    // A value starts here.
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(eof_error("where a value was expected"));
    char c = text_[pos_];
    bool opened = false;
    switch (c) {
      case '"': {
        auto r = scan_string(scratch_);
        if (!r) return std::unexpected(r.error());
        break;
      }
      case 't':
        if (auto r = literal("true"); !r) return r;
        break;
      case 'f':
        if (auto r = literal("false"); !r) return r;
        break;
      case 'n':
        if (auto r = literal("null"); !r) return r;
        break;
      case '[':
      case '{': {
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size())
          return std::unexpected(eof_error(c == '[' ? "inside an array" : "inside an object"));
        char close = c == '[' ? ']' : '}';
        // An empty container is complete at once: it is not pushed, and control goes to the part
        // that handles what follows a value.
        if (text_[pos_] == close) {
          ++pos_;
          break;
        }
        stack.push_back(c);
        opened = true;
        // The first name and its colon are consumed here, so that the top of the loop always
        // starts on a value whatever container it is in.
        if (c == '{') {
          if (text_[pos_] != '"')
            return std::unexpected(error(ErrorKind::Syntax, "key must be a string"));
          if (auto r = scan_string(key_scratch_); !r) return std::unexpected(r.error());
          if (auto r = expect_colon(); !r) return r;
        }
        break;
      }
      default:
        if (c == '-' || is_digit(c)) {
          auto r = scan_number();
          if (!r) return std::unexpected(r.error());
          break;
        }
        return std::unexpected(error(ErrorKind::Syntax, "expected a value"));
    }
    // A container just opened still needs its first value, so the search for a comma or bracket is
    // skipped.
    if (opened) continue;
    // After a value: close containers or move to the next element.
    while (true) {
      if (stack.empty()) return {};
      skip_ws();
      char top = stack.back();
      if (pos_ >= text_.size())
        return std::unexpected(eof_error(top == '[' ? "inside an array" : "inside an object"));
      char d = text_[pos_];
      char close = top == '[' ? ']' : '}';
      if (d == close) {
        ++pos_;
        stack.pop_back();
        // The container just closed is itself a value in its parent, so the same checks run again
        // one level up.
        continue;
      }
      if (d != ',')
        return std::unexpected(
            error(ErrorKind::Syntax, top == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      ++pos_;
      skip_ws();
      if (pos_ >= text_.size())
        return std::unexpected(eof_error(top == '[' ? "inside an array" : "inside an object"));
      if (text_[pos_] == close) return std::unexpected(error(ErrorKind::Syntax, "trailing comma"));
      if (top == '{') {
        if (text_[pos_] != '"')
          return std::unexpected(error(ErrorKind::Syntax, "key must be a string"));
        if (auto r = scan_string(key_scratch_); !r) return std::unexpected(r.error());
        if (auto r = expect_colon(); !r) return r;
      }
      // Comma, and in an object the next name and colon, are behind the cursor; leaving the inner
      // loop goes on to the next value.
      break;
    }
  }
}

Result<BufferedValue> Reader::read_value() {
  BufferedValue v;
  if (auto r = read_value_into(v); !r) return std::unexpected(r.error());
  return v;
}

// Recursion depth is bounded by the budget, because each level passes through begin_array() or
// begin_object(). `out` is assigned only once its value is complete. On an error the partly filled
// containers are dropped, and read_value() returns just the error.
Result<void> Reader::read_value_into(BufferedValue& out) {
  auto k = peek_kind();
  if (!k) return std::unexpected(k.error());
  switch (*k) {
    case ValueKind::Null:
      out.v = Null{};
      return literal("null");
    case ValueKind::Bool: {
      auto b = read_bool();
      if (!b) return std::unexpected(b.error());
      out.v = *b;
      return {};
    }
    case ValueKind::String: {
      auto s = scan_string(scratch_);
      if (!s) return std::unexpected(s.error());
      // Copied because the view may refer to scratch_, which the next string overwrites.
      out.v = std::string(*s);
      return {};
    }
    case ValueKind::Array: {
      if (auto r = begin_array(); !r) return r;
      BufferedArray arr;
      bool first = true;
      while (true) {
        auto more = next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        arr.emplace_back();
        // The element is read in place. The reference from back() stays valid, since the nested
        // call does not touch this array.
        if (auto r = read_value_into(arr.back()); !r) return r;
      }
      out.v = std::move(arr);
      return {};
    }
    case ValueKind::Object: {
      if (auto r = begin_object(); !r) return r;
      BufferedObject obj;
      // One set per object, so the same name may occur again in a nested or sibling object. It is
      // filled only when repeats are refused.
      std::unordered_set<std::string> names;
      bool refuse = options_.repeated_members == RepeatedMembers::Refuse;
      bool first = true;
      while (true) {
        auto key = next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        // The name is copied before the value is read, because members of a nested object reuse
        // the buffer behind the view.
        std::string name(**key);
        if (refuse && !names.insert(name).second)
          return std::unexpected(
              error(ErrorKind::DuplicateField, fmt::format("duplicate field `{}`", name)));
        obj.push_back(BufferedMember{std::move(name), BufferedValue{}});
        if (auto r = read_value_into(obj.back().value); !r) return r;
      }
      out.v = std::move(obj);
      return {};
    }
    default:
      break;
  }
  // The remaining kind is the number mark from peek_kind(), with the cursor still on the first
  // byte of the number.
  auto n = scan_number();
  if (!n) return std::unexpected(n.error());
  // The stored alternative follows the class found by the scan, so 5 is kept as uint64, -5 as
  // int64, and 5.0 as double.
  switch (n->cls) {
    case Number::Class::Unsigned:
      out.v = n->u;
      break;
    case Number::Class::Signed:
      out.v = n->i;
      break;
    case Number::Class::Float:
      out.v = n->f;
      break;
  }
  return {};
}

// Meant as the last call: reading one value says nothing about what follows it, so "1 2" yields 1
// and is refused only here.
Result<void> Reader::finish() {
  // Needed for a caller that got this far without peek_kind(), which is the other place where the
  // failed check is reported.
  if (utf8_bad_) return std::unexpected(error(ErrorKind::InvalidUtf8, "text is not valid UTF-8"));
  skip_ws();
  if (pos_ < text_.size()) return std::unexpected(error(ErrorKind::TrailingCharacters, "trailing characters"));
  return {};
}

}  // namespace zvk_common::json
