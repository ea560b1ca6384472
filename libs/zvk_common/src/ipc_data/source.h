/*
 * Pulls JSON values one at a time and builds from them the shapes that messages use: scalars, byte
 * arrays, tuples, strict and lenient records, and tagged enumerations. A reader first asks the
 * source for kind(), which leaves the value in place, then makes the call that consumes it; a
 * container is opened with begin_array or begin_object and walked with next_element or next_key
 * until these report the end. If read_adjacent meets a payload before its tag, it buffers the
 * value and later runs the same payload callback over a BufferedSource. Failures travel as return
 * values, passed up by the two ZVK_TRY macros.
 */
#pragma once
// Internal to the codec. Every payload reader is written once, as a template
// over a value source: TextSource reads straight from the JSON text (the
// payload's tag came first), BufferedSource walks a BufferedValue (the payload
// came before its tag). Both offer the same pull interface, so both paths
// accept and refuse the same documents; the two leniencies of the buffered
// path are marked by `kBuffered`.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/zvk_common/src/json/reader.h"
#include "libs/zvk_common/src/json/value.h"

namespace zvk_common::ipc_data::detail {

using json::BufferedValue;
using json::Error;
using json::ErrorKind;
using json::Number;
using json::Result;

// Numbers are a single kind here. Whether one is unsigned, signed or floating shows only in
// Number::cls, after number() has read it.
enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// Supplies the "found" half of a type error: Kind::Array where text was wanted gives "invalid
// type: a sequence, expected a string". BufferedSource::mismatch spells out the same words, so a
// change of wording has to be made in both places.
inline const char* kind_text(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "a boolean";
    case Kind::Number:
      return "a number";
    case Kind::String:
      return "a string";
    case Kind::Array:
      return "a sequence";
    case Kind::Object:
      return "a map";
  }
  return "a value";
}

// Returns std::unexpected rather than a Result, so one helper converts to the Result of whatever
// type the caller returns.
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message), 0, 0});
}

// Evaluates the expression once and returns its error from the enclosing function, whose own
// return type must therefore accept std::unexpected<Error>. The value of a success is dropped. A
// comma outside parentheses, as in f<A, B>(x), would split the macro argument.
#define ZVK_TRY(expr)                                      \
  do {                                                     \
    if (auto zvk_try_r = (expr); !zvk_try_r)               \
      return std::unexpected(std::move(zvk_try_r.error())); \
  } while (0)

// Declares two names in the current scope, var_r for the Result and var for its value, so it can't
// be the unbraced body of an if and a name can be used once per scope. Failure and value are
// tested separately: with next_key, a failed key_r returns at once, while an empty key means the
// object has ended.
#define ZVK_TRY_ASSIGN(var, expr)                          \
  auto var##_r = (expr);                                   \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

// Holds only a reference, so the reader must outlive it. The position in the text lives in the
// reader, which is why read_tolerant can rewind by way of reader().
class TextSource {
 public:
  static constexpr bool kBuffered = false;
  explicit TextSource(json::Reader& r) : r_(r) {}

  // Must not consume anything: callers ask for the kind and then read the value, and invalid_type
  // asks a second time to word its message.
  Result<Kind> kind() {
    auto k = r_.peek_kind();
    if (!k) return std::unexpected(std::move(k.error()));
    switch (*k) {
      case json::ValueKind::Null:
        return Kind::Null;
      case json::ValueKind::Bool:
        return Kind::Bool;
      case json::ValueKind::String:
        return Kind::String;
      case json::ValueKind::Array:
        return Kind::Array;
      case json::ValueKind::Object:
        return Kind::Object;
      // The remaining value kinds are the number classes, which the readers don't tell apart at
      // this stage.
      default:
        return Kind::Number;
    }
  }
  Result<void> null() { return r_.read_null(); }
  Result<bool> boolean() { return r_.read_bool(); }
  Result<Number> number() { return r_.read_number(); }
  // Callers finish with the view before they pull again: read_text copies it, and the enumeration
  // readers turn it into an index or an error message first.
  Result<std::string_view> string() { return r_.read_string(); }
  Result<void> begin_array() { return r_.begin_array(); }
  // The caller owns `first`, one flag for each open container, and sets it to true before the
  // first call.
  Result<bool> next_element(bool& first) { return r_.next_element(first); }
  Result<void> begin_object() { return r_.begin_object(); }
  Result<std::optional<std::string_view>> next_key(bool& first) { return r_.next_key(first); }
  Result<void> skip() { return r_.skip_value(); }
  Result<BufferedValue> buffer() { return r_.read_value(); }

  // A further element where the array should end.
  Error extra_element(std::size_t, std::string_view) {
    // Raised as soon as one element too many is seen. The rest of the array hasn't been read at
    // that point, so no total length can be given, unlike on the buffered path.
    return r_.error(ErrorKind::TrailingCharacters, "trailing characters: expected `]`");
  }
  // A one-member object with a second member, or none.
  Error not_single_member(std::string_view what) {
    return r_.error(ErrorKind::Syntax, fmt::format("expected exactly one member in {}", what));
  }
  // Readers pass the errors they build through here, so that the reader can complete them from its
  // own state.
  Error place(Error e) { return r_.place(std::move(e)); }
  json::Reader& reader() { return r_; }

 private:
  json::Reader& r_;
};

// Walks a value tree with one cursor, cur_, and a stack of open containers. Each read checks the
// type under the cursor and then clears it, so a value can be taken only once. The tree is
// borrowed and must outlive the source, along with any string view taken from it.
class BufferedSource {
 public:
  // Switches on what only this path accepts: {} in place of null in read_unit_member, and a number
  // as the variant tag in the array form of read_adjacent.
  static constexpr bool kBuffered = true;
  // Takes a mutable reference because buffer() moves parts out of the tree, so the same tree can't
  // be counted on for a second pass.
  explicit BufferedSource(BufferedValue& root) : cur_(&root) {}

  Result<Kind> kind() {
    // The cursor is empty once a value has been consumed, and between opening a container and
    // stepping to its first member.
    if (!cur_) return fail(ErrorKind::Syntax, "no value here");
    switch (cur_->kind()) {
      case json::ValueKind::Null:
        return Kind::Null;
      case json::ValueKind::Bool:
        return Kind::Bool;
      case json::ValueKind::String:
        return Kind::String;
      case json::ValueKind::Array:
        return Kind::Array;
      case json::ValueKind::Object:
        return Kind::Object;
      default:
        return Kind::Number;
    }
  }
  Result<void> null() {
    if (!cur_ || !cur_->is_null()) return mismatch("null");
    cur_ = nullptr;
    return {};
  }
  Result<bool> boolean() {
    // An empty cursor takes the same route as a wrong type, and mismatch then reports "nothing" as
    // the value found.
    auto* b = cur_ ? std::get_if<bool>(&cur_->v) : nullptr;
    if (!b) return mismatch("a boolean");
    cur_ = nullptr;
    return *b;
  }
  // Rebuilds the Number that a text read would give, setting the class and the one field belonging
  // to it, so that number_to_integer and read_f32 work the same for both sources.
  Result<Number> number() {
    if (!cur_ || !cur_->is_number()) return mismatch("a number");
    Number n;
    switch (cur_->kind()) {
      case json::ValueKind::Unsigned:
        n.cls = Number::Class::Unsigned;
        n.u = std::get<std::uint64_t>(cur_->v);
        break;
      case json::ValueKind::Signed:
        n.cls = Number::Class::Signed;
        n.i = std::get<std::int64_t>(cur_->v);
        break;
      // is_number() was checked above and the two integer kinds are handled, which leaves the
      // double.
      default:
        n.cls = Number::Class::Float;
        n.f = std::get<double>(cur_->v);
        break;
    }
    cur_ = nullptr;
    return n;
  }
  Result<std::string_view> string() {
    auto* s = cur_ ? cur_->string() : nullptr;
    if (!s) return mismatch("a string");
    // Clears only the cursor. The string stays in the tree, so the returned view remains valid.
    cur_ = nullptr;
    return std::string_view(*s);
  }
  Result<void> begin_array() {
    if (!cur_ || !cur_->array()) return mismatch("a sequence");
    // The frame remembers the container while the cursor moves on to its elements. Clearing the
    // cursor afterwards means the container itself can't be read again or moved out by buffer()
    // while a frame points to it.
    stack_.push_back(Frame{cur_, 0});
    cur_ = nullptr;
    return {};
  }
  // Needs an open array on top of the stack. It puts the cursor on the next element and returns
  // true, or closes the array and returns false; after false it must not be called again for that
  // array. An element that was left unread is simply passed over by the next call.
  Result<bool> next_element(bool& first) {
    first = false;
    Frame& f = stack_.back();
    auto& arr = *f.container->array();
    if (f.next < arr.size()) {
      // The index advances before the element is read, so nested containers can push and pop
      // frames of their own and this array then resumes at the right place.
      cur_ = &arr[f.next++];
      return true;
    }
    // Ends the life of `f`, so nothing may use it after this.
    stack_.pop_back();
    return false;
  }
  Result<void> begin_object() {
    if (!cur_ || !cur_->object()) return mismatch("a map");
    stack_.push_back(Frame{cur_, 0});
    cur_ = nullptr;
    return {};
  }
  // Works like next_element, but hands out the member's name and leaves the cursor on its value.
  // The end is an empty optional, which keeps it distinct from a member whose name is "".
  Result<std::optional<std::string_view>> next_key(bool& first) {
    first = false;
    Frame& f = stack_.back();
    auto& obj = *f.container->object();
    if (f.next < obj.size()) {
      auto& m = obj[f.next++];
      cur_ = &m.value;
      return std::optional<std::string_view>(m.name);
    }
    stack_.pop_back();
    return std::optional<std::string_view>{};
  }
  Result<void> skip() {
    cur_ = nullptr;
    return {};
  }
  Result<BufferedValue> buffer() {
    if (!cur_) return fail(ErrorKind::Syntax, "no value here");
    // Moves the value out but leaves its slot in the parent, so the parent's size and the
    // positions of the later elements don't change.
    BufferedValue v = std::move(*cur_);
    cur_ = nullptr;
    return v;
  }
  Error extra_element(std::size_t, std::string_view expected) {
    // Called after next_element returned true, so the array's frame is still on the stack and its
    // full size is known. An array of 5 read as a pair gives "invalid length 5, expected tuple of
    // 2 elements".
    std::size_t count = stack_.empty() ? 0 : stack_.back().container->array()->size();
    return Error{ErrorKind::InvalidLength,
                 fmt::format("invalid length {}, expected {}", count, expected), 0, 0};
  }
  Error not_single_member(std::string_view) {
    return Error{ErrorKind::InvalidValue, "invalid value: map, expected map with a single key", 0,
                 0};
  }
  // A buffered tree has no reader to complete the error from. read_adjacent passes such an error
  // on to the place of the outer source instead.
  Error place(Error e) { return e; }

 private:
  // Second line of defence: the shared readers test kind() first and word their own error, so this
  // answers calls made without that test.
  std::unexpected<Error> mismatch(const char* expected) {
    const char* found = "nothing";
    if (cur_) {
      switch (cur_->kind()) {
        case json::ValueKind::Null:
          found = "null";
          break;
        case json::ValueKind::Bool:
          found = "a boolean";
          break;
        case json::ValueKind::String:
          found = "a string";
          break;
        case json::ValueKind::Array:
          found = "a sequence";
          break;
        case json::ValueKind::Object:
          found = "a map";
          break;
        default:
          found = "a number";
          break;
      }
    }
    return fail(ErrorKind::InvalidType, fmt::format("invalid type: {}, expected {}", found, expected));
  }

  // An open container and the index of the member to hand out next. The pointer doesn't own
  // anything.
  struct Frame {
    BufferedValue* container;
    std::size_t next;
  };
  // The value that the next read will take, or null if there is none to take.
  BufferedValue* cur_;
  std::vector<Frame> stack_;
};

// ---------------------------------------------------------------------------
// Value readers shared by every payload.

template <class S>
Error invalid_type(S& s, std::string_view expected) {
  // Asks again for the kind, so it has to run before the offending value is consumed. If the kind
  // can't be had, for example because the text is broken there, that error is returned instead of
  // a type error.
  auto k = s.kind();
  if (!k) return s.place(std::move(k.error()));
  return s.place(Error{ErrorKind::InvalidType,
                       fmt::format("invalid type: {}, expected {}", kind_text(*k), expected), 0,
                       0});
}

template <class S>
Result<std::string> read_text(S& s) {
  ZVK_TRY_ASSIGN(k, s.kind());
  if (k != Kind::String) return std::unexpected(invalid_type(s, "a string"));
  ZVK_TRY_ASSIGN(v, s.string());
  // Copies, because the result has to outlive both the reader's next step and a buffered tree.
  return std::string(v);
}

template <class S>
Result<bool> read_flag(S& s) {
  ZVK_TRY_ASSIGN(k, s.kind());
  if (k != Kind::Bool) return std::unexpected(invalid_type(s, "a boolean"));
  return s.boolean();
}

// `expected` names the wanted type in both errors, the one for a value that isn't a number and the
// one number_to_integer gives for a number it refuses.
template <class T, class S>
Result<T> read_int(S& s, const char* expected) {
  ZVK_TRY_ASSIGN(k, s.kind());
  if (k != Kind::Number) return std::unexpected(invalid_type(s, expected));
  ZVK_TRY_ASSIGN(n, s.number());
  auto v = json::number_to_integer<T>(n, expected);
  if (!v) return std::unexpected(s.place(std::move(v.error())));
  return *v;
}

// Any JSON number, to the nearest float (infinite beyond the float range).
template <class S>
Result<float> read_f32(S& s) {
  ZVK_TRY_ASSIGN(k, s.kind());
  if (k != Kind::Number) return std::unexpected(invalid_type(s, "f32"));
  ZVK_TRY_ASSIGN(n, s.number());
  switch (n.cls) {
    case Number::Class::Unsigned:
      // Integers go to float in one step, so they are rounded only once. Above 2^24 not every
      // integer has a float: 16777217 becomes 16777216.
      return static_cast<float>(n.u);
    case Number::Class::Signed:
      return static_cast<float>(n.i);
    case Number::Class::Float:
      break;
  }
  return static_cast<float>(n.f);
}

// Accepts null alone for both sources. The {} that stands for a missing payload on the buffered
// path is dealt with in read_unit_member.
template <class S>
Result<void> read_unit(S& s) {
  ZVK_TRY_ASSIGN(k, s.kind());
  if (k != Kind::Null) return std::unexpected(invalid_type(s, "unit"));
  return s.null();
}

// null gives nullopt, anything else goes to `read`.
template <class S, class F>
auto read_optional(S& s, F&& read) -> Result<std::optional<typename decltype(read(s))::value_type>> {
  using T = typename decltype(read(s))::value_type;
  // Null is settled before `read` is called, so `read` never sees one, and the value type is
  // deduced from the Result that `read` returns.
  ZVK_TRY_ASSIGN(k, s.kind());
  if (k == Kind::Null) {
    ZVK_TRY(s.null());
    return std::optional<T>{};
  }
  ZVK_TRY_ASSIGN(v, read(s));
  return std::optional<T>(std::move(v));
}

// Appends to `out`, which needs nothing but push_back. If the third element is bad, the first two
// are already in `out`, so a caller that must not keep partial data should read into a temporary,
// as read_bytes does.
template <class S, class Out>
Result<void> read_byte_array_into(S& s, Out& out) {
  ZVK_TRY_ASSIGN(k, s.kind());
  if (k != Kind::Array) return std::unexpected(invalid_type(s, "a byte array"));
  ZVK_TRY(s.begin_array());
  bool first = true;
  while (true) {
    ZVK_TRY_ASSIGN(more, s.next_element(first));
    if (!more) return {};
    ZVK_TRY_ASSIGN(b, read_int<std::uint8_t>(s, "u8"));
    out.push_back(b);
  }
}

template <class S>
Result<std::vector<std::uint8_t>> read_bytes(S& s) {
  std::vector<std::uint8_t> out;
  ZVK_TRY(read_byte_array_into(s, out));
  return out;
}

// Tuples: begin, each element, end.
struct Tuple {
  std::size_t size;
  const char* expected;  // "a tuple of size 2"
  bool first = true;
};

template <class S>
Result<void> tuple_begin(S& s, Tuple& t) {
  ZVK_TRY_ASSIGN(k, s.kind());
  if (k != Kind::Array) return std::unexpected(invalid_type(s, t.expected));
  return s.begin_array();
}

// Only steps to the element; the caller reads its value next. `index` equals the number of
// elements found so far, so for the array [7] the call with index 1 reports "invalid length 1".
template <class S>
Result<void> tuple_element(S& s, Tuple& t, std::size_t index) {
  ZVK_TRY_ASSIGN(more, s.next_element(t.first));
  if (!more)
    return std::unexpected(s.place(Error{
        ErrorKind::InvalidLength, fmt::format("invalid length {}, expected {}", index, t.expected),
        0, 0}));
  return {};
}

template <class S>
Result<void> tuple_end(S& s, Tuple& t) {
  // This step is needed even when the tuple has the right size, because it is what closes the
  // array and moves the source past it.
  ZVK_TRY_ASSIGN(more, s.next_element(t.first));
  if (more) return std::unexpected(s.place(s.extra_element(t.size, t.expected)));
  return {};
}

// Name lookup in a declaration-order table.
template <std::size_t N>
std::optional<std::size_t> find_name(const std::array<std::string_view, N>& names,
                                     std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

// For the names A and B the list reads `A`, `B`, in table order.
template <std::size_t N>
Error unknown_variant(std::string_view name, const std::array<std::string_view, N>& names) {
  std::string list;
  for (std::size_t i = 0; i < N; ++i) {
    if (i) list += ", ";
    list += '`';
    list += names[i];
    list += '`';
  }
  return Error{ErrorKind::UnknownVariant,
               fmt::format("unknown variant `{}`, expected one of {}", name, list), 0, 0};
}

// A strict record: an object only; members matched by exact name, others
// skipped, a repeated one refused, every one required. `member(s, index)`
// reads the value of member `index`.
template <class S, std::size_t N, class F>
Result<void> read_strict_record(S& s, const std::array<std::string_view, N>& names,
                                std::string_view expected, F&& member) {
  // `seen` has one bit for each member, and a 64-bit word has room for 64.
  static_assert(N <= 64);
  ZVK_TRY_ASSIGN(k, s.kind());
  if (k != Kind::Object) return std::unexpected(invalid_type(s, expected));
  ZVK_TRY(s.begin_object());
  std::uint64_t seen = 0;
  bool first = true;
  while (true) {
    ZVK_TRY_ASSIGN(key, s.next_key(first));
    if (!key) break;
    auto idx = find_name(names, *key);
    if (!idx) {
      // The value has to be passed over before the next key can be read. A repeated unknown name
      // isn't noticed, as only known members have a bit.
      ZVK_TRY(s.skip());
      continue;
    }
    // Tested before the value is read, so a repeat is refused whatever it holds. The 1 is 64 bits
    // wide because shifting a plain int by 32 or more is undefined.
    if (seen & (std::uint64_t{1} << *idx))
      return std::unexpected(s.place(Error{
          ErrorKind::DuplicateField, fmt::format("duplicate field `{}`", names[*idx]), 0, 0}));
    seen |= std::uint64_t{1} << *idx;
    ZVK_TRY(member(s, *idx));
  }
  // Reports the first gap in table order, not in input order. With three names and members 0 and 2
  // present, `seen` is binary 101, so member 1 is named as missing.
  for (std::size_t i = 0; i < N; ++i) {
    if (!(seen & (std::uint64_t{1} << i)))
      return std::unexpected(s.place(
          Error{ErrorKind::MissingField, fmt::format("missing field `{}`", names[i]), 0, 0}));
  }
  return {};
}

// The member value of a one-member object that names a variant without
// payload: null, and on the buffered path also {}.
template <class S>
Result<void> read_unit_member(S& s) {
  ZVK_TRY_ASSIGN(k, s.kind());
  if constexpr (S::kBuffered) {
    if (k == Kind::Object) {
      ZVK_TRY(s.begin_object());
      bool first = true;
      // Besides checking for emptiness, this call closes the object when there is no member.
      ZVK_TRY_ASSIGN(key, s.next_key(first));
      if (key) return std::unexpected(invalid_type(s, "unit"));
      return {};
    }
  }
  if (k != Kind::Null) return std::unexpected(invalid_type(s, "unit"));
  return s.null();
}

// The variant index named by the tag of an adjacently tagged enumeration:
// a string, or {"Name": null}.
template <class S, std::size_t N>
Result<std::size_t> read_variant_tag(S& s, const std::array<std::string_view, N>& names,
                                     std::string_view enum_name) {
  ZVK_TRY_ASSIGN(k, s.kind());
  if (k == Kind::String) {
    ZVK_TRY_ASSIGN(name, s.string());
    auto idx = find_name(names, name);
    if (!idx) return std::unexpected(s.place(unknown_variant(name, names)));
    return *idx;
  }
  if (k == Kind::Object) {
    ZVK_TRY(s.begin_object());
    bool first = true;
    ZVK_TRY_ASSIGN(key, s.next_key(first));
    if (!key) return std::unexpected(s.place(s.not_single_member("a variant tag")));
    auto idx = find_name(names, *key);
    if (!idx) return std::unexpected(s.place(unknown_variant(*key, names)));
    ZVK_TRY(read_unit_member(s));
    // Finds out whether there is a second member and, if there is none, closes the object. A
    // second member named "" counts too, because the test is on the optional and not on the name.
    ZVK_TRY_ASSIGN(more, s.next_key(first));
    if (more) return std::unexpected(s.place(s.not_single_member("a variant tag")));
    return *idx;
  }
  if constexpr (S::kBuffered) {
    return std::unexpected(invalid_type(s, "a string or a map"));
  } else {
    return std::unexpected(s.place(Error{
        ErrorKind::Syntax, fmt::format("expected a variant name of {}", enum_name), 0, 0}));
  }
}

// An adjacently tagged enumeration {"t": name, "c": payload} in either member
// order, or [name, payload]. `payload(src, index)` reads the payload of the
// variant from any source; `absent(index)` gives the value for a missing "c",
// or nullopt when "c" is required.
template <class T, class S, std::size_t N, class Payload, class Absent>
Result<T> read_adjacent(S& s, const std::array<std::string_view, N>& names,
                        std::string_view enum_name, Payload&& payload, Absent&& absent) {
  ZVK_TRY_ASSIGN(k, s.kind());
  if (k == Kind::Array) {
    ZVK_TRY(s.begin_array());
    bool first = true;
    auto length_error = [&](std::size_t n) {
      return std::unexpected(s.place(Error{
          ErrorKind::InvalidLength,
          fmt::format("invalid length {}, expected tuple of 2 elements", n), 0, 0}));
    };
    ZVK_TRY_ASSIGN(has_tag, s.next_element(first));
    // This form needs both elements. `absent` isn't asked, so ["Name"] fails with length 1 even
    // for a variant that could do without "c" in the object form.
    if (!has_tag) return length_error(0);
    std::size_t idx = 0;
    ZVK_TRY_ASSIGN(tk, s.kind());
    if (S::kBuffered && tk == Kind::Number) {
      ZVK_TRY_ASSIGN(n, s.number());
      auto v = json::number_to_integer<std::uint64_t>(n, "variant index");
      // A number that isn't an unsigned integer and one past the table end in the same error. With
      // three variants, 2 is accepted and 3 is refused.
      if (!v || *v >= N)
        return std::unexpected(s.place(Error{
            ErrorKind::InvalidValue,
            fmt::format("invalid value: {}, expected variant index 0 <= i < {}",
                        json::describe_number(n), N),
            0, 0}));
      idx = static_cast<std::size_t>(*v);
    } else if (tk == Kind::String) {
      ZVK_TRY_ASSIGN(name, s.string());
      auto found = find_name(names, name);
      if (!found) return std::unexpected(s.place(unknown_variant(name, names)));
      idx = *found;
    } else {
      return std::unexpected(invalid_type(s, "variant identifier"));
    }
    ZVK_TRY_ASSIGN(has_payload, s.next_element(first));
    if (!has_payload) return length_error(1);
    // Called for variants without payload as well, so the callback has to handle every index in
    // the table.
    ZVK_TRY_ASSIGN(value, payload(s, idx));
    ZVK_TRY_ASSIGN(more, s.next_element(first));
    if (more) return std::unexpected(s.place(s.extra_element(2, "tuple of 2 elements")));
    return value;
  }
  if (k != Kind::Object)
    return std::unexpected(invalid_type(s, fmt::format("adjacently tagged enum {}", enum_name)));
  ZVK_TRY(s.begin_object());
  std::optional<std::size_t> tag;
  std::optional<T> value;
  // Held unread until the loop ends, because its type depends on a tag that may still follow.
  std::optional<BufferedValue> early;  // "c" that came before "t"
  bool first = true;
  while (true) {
    ZVK_TRY_ASSIGN(key, s.next_key(first));
    if (!key) break;
    if (*key == "t") {
      if (tag)
        return std::unexpected(
            s.place(Error{ErrorKind::DuplicateField, "duplicate field `t`", 0, 0}));
      ZVK_TRY_ASSIGN(idx, read_variant_tag(s, names, enum_name));
      tag = idx;
    } else if (*key == "c") {
      // A first "c" sits in `value` or in `early`, depending on whether the tag was known by then,
      // so both have to be checked.
      if (value || early)
        return std::unexpected(
            s.place(Error{ErrorKind::DuplicateField, "duplicate field `c`", 0, 0}));
      if (tag) {
        ZVK_TRY_ASSIGN(v, payload(s, *tag));
        value.emplace(std::move(v));
      } else {
        ZVK_TRY_ASSIGN(b, s.buffer());
        early.emplace(std::move(b));
      }
    } else {
      ZVK_TRY(s.skip());
    }
  }
  if (!tag)
    return std::unexpected(s.place(Error{ErrorKind::MissingField, "missing field `t`", 0, 0}));
  if (early) {
    // The same callback now runs over another source type, so it must be generic. Its result must
    // own its data, since `early` is destroyed on return. A payload error here surfaces only after
    // the whole object has been read.
    BufferedSource b(*early);
    auto v = payload(b, *tag);
    if (!v) return std::unexpected(s.place(std::move(v.error())));
    return std::move(*v);
  }
  if (value) return std::move(*value);
  // Reached only when there was no "c" at all. A "c" of null counts as present and goes to
  // `payload`.
  std::optional<T> a = absent(*tag);
  if (!a)
    return std::unexpected(s.place(Error{ErrorKind::MissingField, "missing field `c`", 0, 0}));
  return std::move(*a);
}

// An externally tagged enumeration: "Name" for a variant without payload, or
// {"Name": payload}. `has_payload(index)` tells the variants apart; `unit(i)`
// builds a variant without payload, `payload(src, i)` reads one with payload.
template <class T, class S, std::size_t N, class HasPayload, class Unit, class Payload>
Result<T> read_external(S& s, const std::array<std::string_view, N>& names,
                        std::string_view enum_name, HasPayload&& has_payload, Unit&& unit,
                        Payload&& payload) {
  ZVK_TRY_ASSIGN(k, s.kind());
  if (k == Kind::String) {
    ZVK_TRY_ASSIGN(name, s.string());
    auto idx = find_name(names, name);
    if (!idx) return std::unexpected(s.place(unknown_variant(name, names)));
    // A bare name can't carry a payload, so such a variant is refused here instead of being built
    // with a default.
    if (has_payload(*idx))
      return std::unexpected(s.place(Error{
          ErrorKind::InvalidType,
          fmt::format("invalid type: unit variant, expected variant `{}` with a value", name), 0,
          0}));
    return unit(*idx);
  }
  if (k != Kind::Object)
    return std::unexpected(invalid_type(s, fmt::format("enum {}", enum_name)));
  ZVK_TRY(s.begin_object());
  bool first = true;
  ZVK_TRY_ASSIGN(key, s.next_key(first));
  if (!key) return std::unexpected(s.place(s.not_single_member(enum_name)));
  auto idx = find_name(names, *key);
  if (!idx) return std::unexpected(s.place(unknown_variant(*key, names)));
  // Kept until the object is known to have no second member. The optional also spares T a default
  // constructor.
  std::optional<T> value;
  if (has_payload(*idx)) {
    ZVK_TRY_ASSIGN(v, payload(s, *idx));
    value.emplace(std::move(v));
  } else {
    ZVK_TRY(read_unit_member(s));
    value.emplace(unit(*idx));
  }
  ZVK_TRY_ASSIGN(more, s.next_key(first));
  if (more) return std::unexpected(s.place(s.not_single_member(enum_name)));
  return std::move(*value);
}

// A member of a lenient record: a value that does not fit is passed over
// whole and leaves the member at its default. `read(src)` reads and assigns
// only on success. Text that is not well-formed JSON still fails.
template <class S, class F>
Result<void> read_tolerant(S& s, F&& read) {
  if constexpr (S::kBuffered) {
    // Takes the whole value out first, so the source has moved on no matter where `read` stops.
    // The result of `read` is then dropped.
    ZVK_TRY_ASSIGN(v, s.buffer());
    BufferedSource b(v);
    (void)read(b);
    return {};
  } else {
    // A failed read may stop in the middle: for a byte array, [1,"x",3] fails at "x". Going back
    // to the mark and skipping passes over the entire array, so the next member is read from the
    // right place. The error returned is that of the skip, not that of `read`.
    auto m = s.reader().mark();
    if (read(s)) return {};
    s.reader().reset(m);
    return s.skip();
  }
}

}  // namespace zvk_common::ipc_data::detail
