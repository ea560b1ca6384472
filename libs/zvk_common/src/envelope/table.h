#pragma once
// The codec core works on any record through a table of its fields. Each
// field has a number, a kind, how many values it holds, and accessors that
// reach its value inside a record given as an untyped pointer. Tables are
// built at compile time from member pointers (tables.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/envelope/wire.h"

namespace zvk_common::envelope::detail {

enum class Kind : std::uint8_t { Int32, Uint32, Int64, Bool, Text, Bytes, Message };

enum class Card : std::uint8_t {
  Singular,  // written only when not zero, false or empty
  Present,   // a nested message or one-of member: written whenever set
  Repeated,  // every element written, in order
};

struct MessageInfo;

struct FieldInfo {
  std::uint32_t number = 0;
  Kind kind = Kind::Int32;
  Card card = Card::Singular;
  const char* name = "";
  const MessageInfo* nested = nullptr;  // for Kind::Message
  // Singular: the member. Present: the value, or nullptr when not set.
  const void* (*get)(const void* record) = nullptr;
  // Singular: the member. Present: a fresh default value that replaces
  // whatever the field (or its one-of group) held.
  void* (*put)(void* record) = nullptr;
  // Repeated.
  std::size_t (*count)(const void* record) = nullptr;
  const void* (*element)(const void* record, std::size_t i) = nullptr;
  void* (*append)(void* record) = nullptr;
};

inline constexpr std::size_t kMaxFieldNumber = 31;

struct MessageInfo {
  const char* name = "";
  std::span<const FieldInfo> fields;  // in write order
  std::array<std::int8_t, kMaxFieldNumber + 1> by_number{};  // index into fields, -1 when unknown
  UnknownFields* (*unknown)(void* record) = nullptr;
  const UnknownFields* (*cunknown)(const void* record) = nullptr;
  const CachedSize* (*cached)(const void* record) = nullptr;

  const FieldInfo* find(std::uint32_t number) const {
    if (number > kMaxFieldNumber || by_number[number] < 0) return nullptr;
    return &fields[static_cast<std::size_t>(by_number[number])];
  }
};

// The nesting depth at which reading stops.
inline constexpr int kDepthLimit = 100;

// The whole encoding of a record, in a buffer whose capacity is its size.
// Fails when the record, or a message nested in it, measures more than
// `max_message_size` bytes (32 bits for every real caller).
Result<Bytes> write_record(const MessageInfo& info, const void* record, std::uint64_t max_message_size);

// Reads a whole buffer into a default record. On failure the record holds
// whatever was read so far; callers discard it.
std::expected<void, DecodeError> read_record(const MessageInfo& info, void* record,
                                             std::span<const std::uint8_t> input);

// ---- building tables ----

template <auto M>
struct member_traits;
template <class C, class V, V C::*M>
struct member_traits<M> {
  using Class = C;
  using Value = V;
};

template <class T>
struct Fields;  // specialised per record: static constexpr auto list, name

template <class T>
constexpr MessageInfo make_info();

template <class T>
inline constexpr MessageInfo message_info = make_info<T>();

template <class V>
constexpr Kind kind_of() {
  if constexpr (std::is_same_v<V, std::int32_t>) return Kind::Int32;
  else if constexpr (std::is_same_v<V, std::uint32_t>) return Kind::Uint32;
  else if constexpr (std::is_same_v<V, std::int64_t>) return Kind::Int64;
  else if constexpr (std::is_same_v<V, bool>) return Kind::Bool;
  else if constexpr (std::is_same_v<V, std::string>) return Kind::Text;
  else if constexpr (std::is_same_v<V, Bytes>) return Kind::Bytes;
  else return Kind::Message;
}

template <class V>
constexpr const MessageInfo* nested_of() {
  if constexpr (kind_of<V>() == Kind::Message) return &message_info<V>;
  else return nullptr;
}

template <auto M>
const void* get_member(const void* r) {
  return &(static_cast<const typename member_traits<M>::Class*>(r)->*M);
}
template <auto M>
void* put_member(void* r) {
  return &(static_cast<typename member_traits<M>::Class*>(r)->*M);
}
template <auto M>
const void* get_optional(const void* r) {
  const auto& o = static_cast<const typename member_traits<M>::Class*>(r)->*M;
  return o ? &*o : nullptr;
}
template <auto M>
void* put_optional(void* r) {
  return &(static_cast<typename member_traits<M>::Class*>(r)->*M).emplace();
}
template <auto M, std::size_t I>
const void* get_alternative(const void* r) {
  return std::get_if<I>(&(static_cast<const typename member_traits<M>::Class*>(r)->*M));
}
template <auto M, std::size_t I>
void* put_alternative(void* r) {
  return &(static_cast<typename member_traits<M>::Class*>(r)->*M).template emplace<I>();
}
template <auto M>
std::size_t count_elements(const void* r) {
  return (static_cast<const typename member_traits<M>::Class*>(r)->*M).size();
}
template <auto M>
const void* get_element(const void* r, std::size_t i) {
  return &(static_cast<const typename member_traits<M>::Class*>(r)->*M)[i];
}
template <auto M>
void* append_element(void* r) {
  return &(static_cast<typename member_traits<M>::Class*>(r)->*M).emplace_back();
}

template <auto M>
constexpr FieldInfo singular(std::uint32_t number, const char* name) {
  using V = typename member_traits<M>::Value;
  static_assert(kind_of<V>() != Kind::Message);
  return FieldInfo{.number = number, .kind = kind_of<V>(), .card = Card::Singular, .name = name,
                   .get = &get_member<M>, .put = &put_member<M>};
}

template <auto M>
constexpr FieldInfo optional_message(std::uint32_t number, const char* name) {
  using V = typename member_traits<M>::Value::value_type;
  return FieldInfo{.number = number, .kind = Kind::Message, .card = Card::Present, .name = name,
                   .nested = nested_of<V>(), .get = &get_optional<M>, .put = &put_optional<M>};
}

template <auto M, std::size_t I>
constexpr FieldInfo one_of(std::uint32_t number, const char* name) {
  using V = std::variant_alternative_t<I, typename member_traits<M>::Value>;
  return FieldInfo{.number = number, .kind = kind_of<V>(), .card = Card::Present, .name = name,
                   .nested = nested_of<V>(), .get = &get_alternative<M, I>, .put = &put_alternative<M, I>};
}

template <auto M>
constexpr FieldInfo repeated(std::uint32_t number, const char* name) {
  using V = typename member_traits<M>::Value::value_type;
  return FieldInfo{.number = number, .kind = kind_of<V>(), .card = Card::Repeated, .name = name,
                   .nested = nested_of<V>(), .count = &count_elements<M>, .element = &get_element<M>,
                   .append = &append_element<M>};
}

template <class T>
UnknownFields* unknown_of(void* r) {
  return &static_cast<T*>(r)->unknown_fields;
}
template <class T>
const UnknownFields* cunknown_of(const void* r) {
  return &static_cast<const T*>(r)->unknown_fields;
}
template <class T>
const CachedSize* cached_of(const void* r) {
  return &static_cast<const T*>(r)->cached_size;
}

template <class T>
constexpr MessageInfo make_info() {
  MessageInfo info{.name = Fields<T>::name,
                   .fields = std::span<const FieldInfo>(Fields<T>::list),
                   .unknown = &unknown_of<T>,
                   .cunknown = &cunknown_of<T>,
                   .cached = &cached_of<T>};
  info.by_number.fill(-1);
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    info.by_number[info.fields[i].number] = static_cast<std::int8_t>(i);
  }
  return info;
}

}  // namespace zvk_common::envelope::detail
