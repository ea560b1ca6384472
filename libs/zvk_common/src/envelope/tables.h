/*
 * Compile-time tables tie each record's members to their field numbers, names and accessors, which
 * lets one codec core read and write all of them. make_info turns a Fields specialisation into
 * message_info<T>, adding the lookup by number; nested records are reached through a pointer to
 * their own message_info. List order is what the writer follows, while the reader looks fields up
 * by number, so the two may differ. A member without an entry is never written, and its number is
 * then read as unknown. Numbers must be unique within a record and no higher than kMaxFieldNumber.
 */
#pragma once
// The field tables of every envelope record, in write order: increasing
// field number, except that a one-of group comes after all other fields.

#include <array>
#include <cstddef>
#include <utility>

#include "libs/zvk_common/src/envelope/messages.h"
#include "libs/zvk_common/src/envelope/table.h"

namespace zvk_common::envelope::detail {

// The accessor, the name and the offset all come from the same token m, so they cannot point at
// different members. It has to be a macro because offsetof and #m need the member's spelling, not
// a value.
#define ZVK_SINGULAR(T, m, n) singular<&T::m>(n, #m, offsetof(T, m))
// Builds the member name from the number: ZVK_S(EnvelopeItem8, 10) becomes
// singular<&EnvelopeItem8::f10>(10, "f10", offsetof(EnvelopeItem8, f10)).
#define ZVK_S(T, n) ZVK_SINGULAR(T, f##n, n)

// The value kind is deduced from the member's type, so changing serial to another integer type
// would change its range check without any edit here. Its tag is 1 << 3 = 0x08.
template <>
struct Fields<NatCheckQuery> {
  static constexpr const char* name = "NatCheckQuery";
  // The list needs static storage, because MessageInfo keeps a span over it and not a copy.
  static constexpr std::array list{ZVK_SINGULAR(NatCheckQuery, serial, 1)};
};

// Tables of nested records stand before the tables that refer to them, since a specialisation must
// be declared before a use that would instantiate it.
template <>
struct Fields<NumberedTextList> {
  static constexpr const char* name = "NumberedTextList";
  static constexpr std::array list{ZVK_SINGULAR(NumberedTextList, number, 1),
                                   repeated<&NumberedTextList::texts>(2, "texts")};
};

template <>
struct Fields<NatCheckReply> {
  static constexpr const char* name = "NatCheckReply";
  // Needs optional_message, not ZVK_SINGULAR: singular() refuses message kinds at compile time,
  // and presence has to be told apart from an empty list.
  static constexpr std::array list{ZVK_SINGULAR(NatCheckReply, port, 1),
                                   optional_message<&NatCheckReply::text_list>(2, "text_list")};
};

template <>
struct Fields<LinkKeyBundle> {
  static constexpr const char* name = "LinkKeyBundle";
  // Each key gets its own tag and length, so keys {"", 01} are written as 0a 00 0a 01 01.
  static constexpr std::array list{repeated<&LinkKeyBundle::keys>(1, "keys"), ZVK_SINGULAR(LinkKeyBundle, version, 2),
                                   ZVK_SINGULAR(LinkKeyBundle, signed_params, 3)};
};

template <>
struct Fields<TunnelHttpHeader> {
  static constexpr const char* name = "TunnelHttpHeader";
  // In the macro, name is the record's member and becomes the string "name"; the constant above it
  // is the name of the message.
  static constexpr std::array list{ZVK_SINGULAR(TunnelHttpHeader, name, 1), ZVK_SINGULAR(TunnelHttpHeader, value, 2)};
};

template <>
struct Fields<TunnelHttpRequest> {
  static constexpr const char* name = "TunnelHttpRequest";
  // The numbers differ from those of TunnelHttpResponse: headers are 3 here and 2 there, body is 4
  // here and 3 there. Entries cannot be copied between the two.
  static constexpr std::array list{ZVK_SINGULAR(TunnelHttpRequest, method, 1), ZVK_SINGULAR(TunnelHttpRequest, path, 2),
                                   repeated<&TunnelHttpRequest::headers>(3, "headers"),
                                   ZVK_SINGULAR(TunnelHttpRequest, body, 4)};
};

template <>
struct Fields<TunnelHttpResponse> {
  static constexpr const char* name = "TunnelHttpResponse";
  static constexpr std::array list{
      ZVK_SINGULAR(TunnelHttpResponse, status, 1), repeated<&TunnelHttpResponse::headers>(2, "headers"),
      ZVK_SINGULAR(TunnelHttpResponse, body, 3), ZVK_SINGULAR(TunnelHttpResponse, error, 4)};
};

template <>
struct Fields<WrappedNumber> {
  static constexpr const char* name = "WrappedNumber";
  // A zero f1 is singular and so left out, which gives an empty body; the presence of the
  // enclosing optional is what carries the zero.
  static constexpr std::array list{ZVK_S(WrappedNumber, 1)};
};

template <>
struct Fields<WrappedText> {
  static constexpr const char* name = "WrappedText";
  static constexpr std::array list{ZVK_S(WrappedText, 1)};
};

template <>
struct Fields<EnvelopeItem6> {
  static constexpr const char* name = "EnvelopeItem6";
  static constexpr std::array list{ZVK_S(EnvelopeItem6, 1), ZVK_S(EnvelopeItem6, 2)};
};

template <>
struct Fields<EnvelopeItem7> {
  static constexpr const char* name = "EnvelopeItem7";
  // by_number[1] stays -1, so find(1) returns nullptr and a field 1 is handled as unknown.
  static constexpr std::array list{ZVK_S(EnvelopeItem7, 2)};
};

template <>
struct Fields<EnvelopeItem8> {
  static constexpr const char* name = "EnvelopeItem8";
  static constexpr std::array list{ZVK_S(EnvelopeItem8, 1),  ZVK_S(EnvelopeItem8, 2),  ZVK_S(EnvelopeItem8, 3),
                                   ZVK_S(EnvelopeItem8, 4),  ZVK_S(EnvelopeItem8, 5),  ZVK_S(EnvelopeItem8, 6),
                                   ZVK_S(EnvelopeItem8, 7),  ZVK_S(EnvelopeItem8, 8),  ZVK_S(EnvelopeItem8, 9),
                                   ZVK_S(EnvelopeItem8, 10), ZVK_S(EnvelopeItem8, 11), ZVK_S(EnvelopeItem8, 12)};
};

template <>
struct Fields<EnvelopeItem9> {
  static constexpr const char* name = "EnvelopeItem9";
  // The optional messages f8 and f9 keep their place in number order. They are independent of each
  // other and may both be set, so they do not belong at the end as a one-of group would.
  static constexpr std::array list{ZVK_S(EnvelopeItem9, 1),
                                   ZVK_S(EnvelopeItem9, 2),
                                   ZVK_S(EnvelopeItem9, 3),
                                   ZVK_S(EnvelopeItem9, 4),
                                   ZVK_S(EnvelopeItem9, 5),
                                   ZVK_S(EnvelopeItem9, 6),
                                   ZVK_S(EnvelopeItem9, 7),
                                   optional_message<&EnvelopeItem9::f8>(8, "f8"),
                                   optional_message<&EnvelopeItem9::f9>(9, "f9"),
                                   ZVK_S(EnvelopeItem9, 10)};
};

template <>
struct Fields<EnvelopeItem10> {
  static constexpr const char* name = "EnvelopeItem10";
  static constexpr std::array list{ZVK_S(EnvelopeItem10, 1), ZVK_S(EnvelopeItem10, 2), ZVK_S(EnvelopeItem10, 3),
                                   ZVK_S(EnvelopeItem10, 4), ZVK_S(EnvelopeItem10, 5), ZVK_S(EnvelopeItem10, 6),
                                   ZVK_S(EnvelopeItem10, 7), ZVK_S(EnvelopeItem10, 8)};
};

template <>
struct Fields<EnvelopeItem11> {
  static constexpr const char* name = "EnvelopeItem11";
  // f5 and f6 come last although 7 to 12 are higher, which makes the bytes differ from plain
  // Protocol Buffers whenever one of them is followed by a higher field. Lookup is not affected:
  // by_number maps 5 to entry 10 and 7 to entry 4.
  static constexpr std::array list{ZVK_S(EnvelopeItem11, 1),
                                   ZVK_S(EnvelopeItem11, 2),
                                   ZVK_S(EnvelopeItem11, 3),
                                   ZVK_S(EnvelopeItem11, 4),
                                   ZVK_S(EnvelopeItem11, 7),
                                   ZVK_S(EnvelopeItem11, 8),
                                   ZVK_S(EnvelopeItem11, 9),
                                   ZVK_S(EnvelopeItem11, 10),
                                   ZVK_S(EnvelopeItem11, 11),
                                   ZVK_S(EnvelopeItem11, 12),
                                   one_of<&EnvelopeItem11::one_of, 1>(5, "f5"),
                                   one_of<&EnvelopeItem11::one_of, 2>(6, "f6")};
  // Counts the plain entries before f5: numbers 1 to 4 and 7 to 12 make ten. Adding or removing a
  // plain field must change it too, or the writer would take the wrong entries for the group.
  static constexpr std::size_t one_of_begin = 10;
  // Index 0 is monostate, so index k stands for entry one_of_begin + k - 1: a held bool gives 2,
  // entry 11, f6. The group's entries must keep the order of the variant's alternatives.
  static std::size_t one_of_index(const void* r) { return static_cast<const EnvelopeItem11*>(r)->one_of.index(); }
};

template <>
struct Fields<EnvelopeItem12> {
  static constexpr const char* name = "EnvelopeItem12";
  // Two separate optionals, not a one-of, so one_of_begin is not declared and plain_fields()
  // covers the whole list.
  static constexpr std::array list{ZVK_S(EnvelopeItem12, 1), ZVK_S(EnvelopeItem12, 2), ZVK_S(EnvelopeItem12, 3),
                                   optional_message<&EnvelopeItem12::f4>(4, "f4"),
                                   optional_message<&EnvelopeItem12::f5>(5, "f5")};
};

template <>
struct Fields<EnvelopeItem13> {
  static constexpr const char* name = "EnvelopeItem13";
  static constexpr std::array list{ZVK_S(EnvelopeItem13, 1), ZVK_S(EnvelopeItem13, 2), ZVK_S(EnvelopeItem13, 3),
                                   ZVK_S(EnvelopeItem13, 4), ZVK_S(EnvelopeItem13, 5), ZVK_S(EnvelopeItem13, 6)};
};

template <>
struct Fields<EnvelopeItem15> {
  static constexpr const char* name = "EnvelopeItem15";
  static constexpr std::array list{ZVK_S(EnvelopeItem15, 1), ZVK_S(EnvelopeItem15, 2), ZVK_S(EnvelopeItem15, 3),
                                   ZVK_S(EnvelopeItem15, 4), ZVK_S(EnvelopeItem15, 5)};
};

template <>
struct Fields<EnvelopeItem16> {
  static constexpr const char* name = "EnvelopeItem16";
  static constexpr std::array list{ZVK_S(EnvelopeItem16, 1), ZVK_S(EnvelopeItem16, 2)};
};

template <>
struct Fields<EnvelopeItem17> {
  static constexpr const char* name = "EnvelopeItem17";
  static constexpr std::array list{ZVK_S(EnvelopeItem17, 1)};
};

template <>
struct Fields<EnvelopeItem18> {
  static constexpr const char* name = "EnvelopeItem18";
  static constexpr std::array list{ZVK_S(EnvelopeItem18, 1),
                                   ZVK_S(EnvelopeItem18, 2),
                                   ZVK_S(EnvelopeItem18, 3),
                                   ZVK_S(EnvelopeItem18, 4),
                                   ZVK_S(EnvelopeItem18, 5),
                                   ZVK_S(EnvelopeItem18, 6),
                                   ZVK_S(EnvelopeItem18, 7),
                                   ZVK_S(EnvelopeItem18, 8),
                                   optional_message<&EnvelopeItem18::f9>(9, "f9"),
                                   optional_message<&EnvelopeItem18::f10>(10, "f10"),
                                   ZVK_S(EnvelopeItem18, 11)};
};

template <>
struct Fields<EnvelopeItem19> {
  static constexpr const char* name = "EnvelopeItem19";
  // Number 8 is not used by this record, so a field 8 is read as unknown. As in EnvelopeItem11,
  // the one-of members f4 and f5 are moved behind the plain fields.
  static constexpr std::array list{ZVK_S(EnvelopeItem19, 1),
                                   ZVK_S(EnvelopeItem19, 2),
                                   ZVK_S(EnvelopeItem19, 3),
                                   ZVK_S(EnvelopeItem19, 6),
                                   ZVK_S(EnvelopeItem19, 7),
                                   ZVK_S(EnvelopeItem19, 9),
                                   ZVK_S(EnvelopeItem19, 10),
                                   ZVK_S(EnvelopeItem19, 11),
                                   ZVK_S(EnvelopeItem19, 12),
                                   one_of<&EnvelopeItem19::one_of, 1>(4, "f4"),
                                   one_of<&EnvelopeItem19::one_of, 2>(5, "f5")};
  // Nine plain entries come first: 1 to 3, 6, 7 and 9 to 12.
  static constexpr std::size_t one_of_begin = 9;
  static std::size_t one_of_index(const void* r) { return static_cast<const EnvelopeItem19*>(r)->one_of.index(); }
};

template <>
struct Fields<EnvelopeItem22> {
  static constexpr const char* name = "EnvelopeItem22";
  static constexpr std::array list{ZVK_S(EnvelopeItem22, 1), ZVK_S(EnvelopeItem22, 2), ZVK_S(EnvelopeItem22, 3),
                                   ZVK_S(EnvelopeItem22, 4), ZVK_S(EnvelopeItem22, 5), ZVK_S(EnvelopeItem22, 6),
                                   ZVK_S(EnvelopeItem22, 7)};
};

template <>
struct Fields<EnvelopeItem23> {
  static constexpr const char* name = "EnvelopeItem23";
  // Empty elements are written too: two empty texts in f2 become 12 00 12 00.
  static constexpr std::array list{ZVK_S(EnvelopeItem23, 1), repeated<&EnvelopeItem23::f2>(2, "f2")};
};

template <>
struct Fields<EnvelopeItem24> {
  static constexpr const char* name = "EnvelopeItem24";
  static constexpr std::array list{ZVK_S(EnvelopeItem24, 1)};
};

template <>
struct Fields<EnvelopeItem26> {
  static constexpr const char* name = "EnvelopeItem26";
  static constexpr std::array list{ZVK_S(EnvelopeItem26, 1)};
};

template <>
struct Fields<EnvelopeItem29> {
  static constexpr const char* name = "EnvelopeItem29";
  static constexpr std::array list{ZVK_S(EnvelopeItem29, 1), ZVK_S(EnvelopeItem29, 2), ZVK_S(EnvelopeItem29, 3),
                                   ZVK_S(EnvelopeItem29, 4)};
};

template <std::size_t... I>
constexpr auto payload_fields(std::index_sequence<I...>) {
  // Each variant is named after its message.
  return std::array{one_of<&ServerEnvelope::payload, I + 1>(
      kFirstVariantField + I, Fields<std::variant_alternative_t<I + 1, Payload>>::name)...};
}

template <>
struct Fields<ServerEnvelope> {
  static constexpr const char* name = "ServerEnvelope";
  // Derived from Payload, so a new alternative needs its own Fields specialisation but no edit
  // here.
  static constexpr auto list = payload_fields(std::make_index_sequence<std::variant_size_v<Payload> - 1>());
  // With 0, plain_fields() is 0 and the whole record is one group, the shape that
  // write_one_of_record requires.
  static constexpr std::size_t one_of_begin = 0;
  static std::size_t one_of_index(const void* r) { return static_cast<const ServerEnvelope*>(r)->payload.index(); }
};

// Not an alternative of Payload, so it gets no envelope field number and is encoded as a message
// of its own through message_info<KeyExchangeParams>.
template <>
struct Fields<KeyExchangeParams> {
  static constexpr const char* name = "KeyExchangeParams";
  static constexpr std::array list{ZVK_SINGULAR(KeyExchangeParams, public_key, 1),
                                   ZVK_SINGULAR(KeyExchangeParams, version, 2)};
};

#undef ZVK_S
#undef ZVK_SINGULAR

}  // namespace zvk_common::envelope::detail
