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
  std::uint8_t tag_size = 0;  // the encoded tag, precomputed
  std::array<std::uint8_t, 2> tag{};
  const char* name = "";
  const MessageInfo* nested = nullptr;  // for Kind::Message
  // Singular: where the member lies in its record.
  std::uint32_t offset = 0;
  // Singular: the member. Present: the value, or nullptr when not set.
  const void* (*get)(const void* record) = nullptr;
  // Singular: the member. Present: a fresh default value that replaces
  // whatever the field (or its one-of group) held.
  void* (*put)(void* record) = nullptr;
  // Repeated: the elements lie `stride` bytes apart from `data`.
  std::size_t (*count)(const void* record) = nullptr;
  const void* (*data)(const void* record) = nullptr;
  std::uint32_t stride = 0;
  void* (*append)(void* record) = nullptr;
};

inline constexpr std::size_t kMaxFieldNumber = 31;  // keeps every tag within two bytes

struct MessageInfo {
  const char* name = "";
  std::span<const FieldInfo> fields;                         // in write order
  std::array<std::int8_t, kMaxFieldNumber + 1> by_number{};  // index into fields, -1 when unknown
  std::uint32_t unknown_offset = 0;                          // of the record's unknown_fields
  std::uint32_t cached_offset = 0;                           // of its cached_size
  // The fields from one_of_begin on are the members of one one-of group, in
  // the order of its alternatives; one_of_index gives the one held (0: none),
  // so that writing goes straight to it.
  std::size_t one_of_begin = 0;
  std::size_t (*one_of_index)(const void* record) = nullptr;

  std::size_t plain_fields() const { return one_of_index ? one_of_begin : fields.size(); }
  UnknownFields* unknown(void* record) const {
    return reinterpret_cast<UnknownFields*>(static_cast<char*>(record) + unknown_offset);
  }
  const UnknownFields* cunknown(const void* record) const {
    return reinterpret_cast<const UnknownFields*>(static_cast<const char*>(record) + unknown_offset);
  }
  const CachedSize* cached(const void* record) const {
    return reinterpret_cast<const CachedSize*>(static_cast<const char*>(record) + cached_offset);
  }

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

// The same for a record that is one one-of group of messages and nothing
// else (the envelope): straight to the member it holds.
Result<Bytes> write_one_of_record(const MessageInfo& info, const void* record, std::uint64_t max_message_size);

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
  if constexpr (std::is_same_v<V, std::int32_t>)
    return Kind::Int32;
  else if constexpr (std::is_same_v<V, std::uint32_t>)
    return Kind::Uint32;
  else if constexpr (std::is_same_v<V, std::int64_t>)
    return Kind::Int64;
  else if constexpr (std::is_same_v<V, bool>)
    return Kind::Bool;
  else if constexpr (std::is_same_v<V, std::string>)
    return Kind::Text;
  else if constexpr (std::is_same_v<V, Bytes>)
    return Kind::Bytes;
  else
    return Kind::Message;
}

template <class V>
constexpr const MessageInfo* nested_of() {
  if constexpr (kind_of<V>() == Kind::Message)
    return &message_info<V>;
  else
    return nullptr;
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
const void* get_data(const void* r) {
  return (static_cast<const typename member_traits<M>::Class*>(r)->*M).data();
}
template <auto M>
void* append_element(void* r) {
  return &(static_cast<typename member_traits<M>::Class*>(r)->*M).emplace_back();
}

constexpr FieldInfo with_tag(FieldInfo f) {
  std::uint32_t tag =
      f.number << 3 | (f.kind == Kind::Text || f.kind == Kind::Bytes || f.kind == Kind::Message ? 2 : 0);
  if (tag < 0x80) {
    f.tag_size = 1;
    f.tag = {static_cast<std::uint8_t>(tag), 0};
  } else {
    f.tag_size = 2;
    f.tag = {static_cast<std::uint8_t>(tag | 0x80), static_cast<std::uint8_t>(tag >> 7)};
  }
  return f;
}

// Records are standard-layout, so a singular member is reached by its
// offset; `offset` must be offsetof the same member (the ZVK_SINGULAR macro
// of tables.h passes both).
template <auto M>
constexpr FieldInfo singular(std::uint32_t number, const char* name, std::size_t offset) {
  using V = typename member_traits<M>::Value;
  static_assert(kind_of<V>() != Kind::Message);
  static_assert(std::is_standard_layout_v<typename member_traits<M>::Class>);
  return with_tag(FieldInfo{.number = number,
                            .kind = kind_of<V>(),
                            .card = Card::Singular,
                            .name = name,
                            .offset = static_cast<std::uint32_t>(offset),
                            .get = &get_member<M>,
                            .put = &put_member<M>});
}

template <auto M>
constexpr FieldInfo optional_message(std::uint32_t number, const char* name) {
  using V = typename member_traits<M>::Value::value_type;
  return with_tag(FieldInfo{.number = number,
                            .kind = Kind::Message,
                            .card = Card::Present,
                            .name = name,
                            .nested = nested_of<V>(),
                            .get = &get_optional<M>,
                            .put = &put_optional<M>});
}

template <auto M, std::size_t I>
constexpr FieldInfo one_of(std::uint32_t number, const char* name) {
  using V = std::variant_alternative_t<I, typename member_traits<M>::Value>;
  return with_tag(FieldInfo{.number = number,
                            .kind = kind_of<V>(),
                            .card = Card::Present,
                            .name = name,
                            .nested = nested_of<V>(),
                            .get = &get_alternative<M, I>,
                            .put = &put_alternative<M, I>});
}

template <auto M>
constexpr FieldInfo repeated(std::uint32_t number, const char* name) {
  using V = typename member_traits<M>::Value::value_type;
  return with_tag(FieldInfo{.number = number,
                            .kind = kind_of<V>(),
                            .card = Card::Repeated,
                            .name = name,
                            .nested = nested_of<V>(),
                            .count = &count_elements<M>,
                            .data = &get_data<M>,
                            .stride = sizeof(V),
                            .append = &append_element<M>});
}

template <class T>
constexpr MessageInfo make_info() {
  MessageInfo info{.name = Fields<T>::name,
                   .fields = std::span<const FieldInfo>(Fields<T>::list),
                   .unknown_offset = offsetof(T, unknown_fields),
                   .cached_offset = offsetof(T, cached_size)};
  static_assert(std::is_standard_layout_v<T>);
  if constexpr (requires { Fields<T>::one_of_begin; }) {
    info.one_of_begin = Fields<T>::one_of_begin;
    info.one_of_index = &Fields<T>::one_of_index;
  }
  info.by_number.fill(-1);
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    info.by_number[info.fields[i].number] = static_cast<std::int8_t>(i);
  }
  return info;
}

}  // namespace zvk_common::envelope::detail
