#pragma once
// BufferedValue: a JSON value tree. Numbers keep the reader's three classes
// (unsigned integer, negative integer, float) so that a value read into the
// tree and a value read straight from the text are judged alike. Object
// members stay in document order; whether a repeated name is kept as a
// further member or refused is the reader's option.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zvk_common::json {

struct BufferedValue;
struct BufferedMember;
using BufferedArray = std::vector<BufferedValue>;
using BufferedObject = std::vector<BufferedMember>;

struct Null {
  bool operator==(const Null&) const = default;
};

enum class ValueKind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

struct BufferedValue {
  // Alternative order matches ValueKind.
  std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, BufferedArray,
               BufferedObject>
      v;

  ValueKind kind() const { return static_cast<ValueKind>(v.index()); }
  bool is_null() const { return kind() == ValueKind::Null; }
  bool is_number() const {
    auto k = kind();
    return k == ValueKind::Unsigned || k == ValueKind::Signed || k == ValueKind::Float;
  }
  const std::string* string() const { return std::get_if<std::string>(&v); }
  const BufferedArray* array() const { return std::get_if<BufferedArray>(&v); }
  const BufferedObject* object() const { return std::get_if<BufferedObject>(&v); }
  BufferedArray* array() { return std::get_if<BufferedArray>(&v); }
  BufferedObject* object() { return std::get_if<BufferedObject>(&v); }

  bool operator==(const BufferedValue&) const;
};

struct BufferedMember {
  std::string name;
  BufferedValue value;
  bool operator==(const BufferedMember&) const = default;
};

inline bool BufferedValue::operator==(const BufferedValue& o) const { return v == o.v; }

// "null", "a boolean", "an integer", "a floating point number", "a string",
// "an array", "an object": the kind as error messages name it.
const char* kind_description(ValueKind kind);

}  // namespace zvk_common::json
