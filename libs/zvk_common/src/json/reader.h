#pragma once
// Our JSON pull reader. It works on one text in place and hands out one token
// at a time; the caller decides what each value must be, so member order,
// repeated members and integer widths are the caller's rules, not a
// library's. Every error carries the line and column where reading stopped.
//
// Nesting budget: a reader starts with `depth_budget` units. begin_array() and
// begin_object() take one unit and the matching end gives it back; entering a
// container while only one unit is left is a Depth error. So a budget of N
// lets containers nest N-1 deep (128 -> 127 levels). skip_value() scans
// without the budget and without recursion, so skipped values may nest as
// deep as the text goes.
//
// Whitespace is space, tab, line feed and carriage return. Numbers are
// classed as Unsigned (no sign, fraction or exponent, within 64 bits), Signed
// (a leading "-", no fraction or exponent, within 64 bits) or Float
// (everything else, including integers beyond 64 bits).
//
// Typical use, an object of known members:
//   Reader r(text);
//   TRY(r.begin_object());
//   bool first = true;
//   while (true) {
//     auto key = r.next_key(first);          // ":" consumed after the name
//     if (!key) return error;  if (!*key) break;   // "}" consumed
//     if (**key == "a") { auto n = r.read_number(); ... } else TRY(r.skip_value());
//   }
//   TRY(r.finish());                         // only whitespace may follow

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "libs/zvk_common/src/json/error.h"
#include "libs/zvk_common/src/json/value.h"

namespace zvk_common::json {

enum class RepeatedMembers {
  Keep,    // read_value(): a repeated name stays a further member
  Refuse,  // read_value(): a repeated name is a DuplicateField error
};

struct ReaderOptions {
  std::size_t depth_budget = 128;
  RepeatedMembers repeated_members = RepeatedMembers::Keep;
  bool check_utf8 = true;  // refuse a text that is not valid UTF-8 up front
};

struct Number {
  enum class Class : std::uint8_t { Unsigned, Signed, Float };
  Class cls = Class::Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Signed
  double f = 0;         // Float (infinite when the magnitude exceeds double)
};


// The integer of type T that `n` holds, or the reader's error (InvalidType for
// a float, InvalidValue for an integer out of T's range); `expected` names the
// target in the message, e.g. "i32". The error has no position.
template <class T>
Result<T> number_to_integer(const Number& n, const char* expected);

// The description of a number for error messages: "integer `5`", ...
std::string describe_number(const Number& n);

// The reader keeps a view of the text: the text must outlive it.
class Reader {
 public:
  explicit Reader(std::string_view text, ReaderOptions options = {});

  // The kind of the next value after whitespace (Unsigned stands for any
  // number); EndOfText/Syntax error when none can start here.
  Result<ValueKind> peek_kind();
  // The next byte after whitespace, not consumed; '\0' at the end.
  char peek();
  // Only whitespace is left.
  bool at_end() {
    skip_ws();
    return pos_ >= text_.size();
  }

  Result<void> read_null();
  Result<bool> read_bool();
  Result<Number> read_number();
  // A string with escapes resolved. The view stays valid until the next
  // string is read.
  Result<std::string_view> read_string();

  template <class T>
  Result<T> read_integer(const char* expected);

  Result<void> begin_array();
  // Inside an array: true when an element stands next (after its ","),
  // false when "]" was consumed (and the budget unit given back). `first`
  // starts true and is kept by the reader.
  Result<bool> next_element(bool& first);
  Result<void> begin_object();
  // Inside an object: the next member name with its ":" consumed, or nullopt
  // when "}" was consumed. The view stays valid until the next member name.
  Result<std::optional<std::string_view>> next_key(bool& first);
  // Only the colon after a member name (for callers that read names with
  // next_key_only()).
  Result<void> expect_colon();
  // Like next_key() without consuming the ":".
  Result<std::optional<std::string_view>> next_key_only(bool& first);

  // Any well-formed value, dropped; no budget, no recursion.
  Result<void> skip_value();
  // Any value into a tree, under the budget.
  Result<BufferedValue> read_value();

  // Only whitespace may remain.
  Result<void> finish();

  // An error at the current position.
  Error error(ErrorKind kind, std::string message) const;
  // The same error as `e` placed at the current position, unless it has one.
  Error place(Error e) const;

  // Position and budget, to come back to a value already begun.
  struct Mark {
    std::size_t pos;
    std::size_t budget;
  };
  Mark mark() const { return Mark{pos_, budget_}; }
  void reset(Mark m) {
    pos_ = m.pos;
    budget_ = m.budget;
  }

  std::size_t position() const { return pos_; }
  const ReaderOptions& options() const { return options_; }

 private:
  void skip_ws();
  Result<void> enter();
  void leave() { ++budget_; }
  Result<void> literal(std::string_view word);
  Result<std::string_view> scan_string(std::string& scratch);
  Result<Number> scan_number();
  Result<void> read_value_into(BufferedValue& out);
  Error eof_error(const char* what) const;
  Error invalid_type_here(const char* expected);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t budget_;
  ReaderOptions options_;
  std::string scratch_;
  std::string key_scratch_;
  bool utf8_bad_ = false;
};

// ---------------------------------------------------------------------------

template <class T>
Result<T> number_to_integer(const Number& n, const char* expected) {
  static_assert(std::is_integral_v<T>);
  auto invalid_value = [&] {
    return std::unexpected(Error{ErrorKind::InvalidValue,
                                 "invalid value: " + describe_number(n) + ", expected " + expected});
  };
  switch (n.cls) {
    case Number::Class::Unsigned:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return invalid_value();
      return static_cast<T>(n.u);
    case Number::Class::Signed:
      if constexpr (std::is_unsigned_v<T>) {
        if (n.i < 0) return invalid_value();
        return static_cast<T>(n.i);  // "-0"
      } else {
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            n.i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return invalid_value();
        return static_cast<T>(n.i);
      }
    case Number::Class::Float:
      break;
  }
  return std::unexpected(Error{ErrorKind::InvalidType,
                               "invalid type: " + describe_number(n) + ", expected " + expected});
}

template <class T>
Result<T> Reader::read_integer(const char* expected) {
  auto k = peek_kind();
  if (!k) return std::unexpected(k.error());
  if (*k != ValueKind::Unsigned) return std::unexpected(invalid_type_here(expected));
  auto n = read_number();
  if (!n) return std::unexpected(n.error());
  auto v = number_to_integer<T>(*n, expected);
  if (!v) return std::unexpected(place(std::move(v.error())));
  return v;
}

}  // namespace zvk_common::json
