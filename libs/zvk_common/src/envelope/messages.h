/*
 * Plain value structs hold one decoded envelope: ServerEnvelope keeps at most one message in its
 * payload variant, and that message may own nested records through std::optional or std::vector.
 * The structs contain no encoding logic; the tables in tables.h bind members to field numbers, so
 * a member added or renamed here needs the same change there. The declared type decides how a
 * value travels: a bare scalar at its default is left out, while an engaged optional or a chosen
 * alternative is written even when its content is default.
 */
#pragma once
// The records of the rendezvous envelope. A default record has every scalar
// zero, false or empty, every list empty and every nested message absent.
// The messages that the system only passes through have no meaning here, so
// their fields go by number (f1, f2, ...).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libs/zvk_common/src/envelope/wire.h"

namespace zvk_common::envelope {

// Every record ends with its kept unknown fields and its cached size.
#define ZVK_ENVELOPE_RECORD(T)  \
  UnknownFields unknown_fields; \
  CachedSize cached_size;       \
  bool operator==(const T&) const = default

// Serial 3 travels in an envelope as a2 01 02 08 03: a two-byte tag for field 20, length 2, then
// field 1. With serial 0 the body is empty and the length is 0.
struct NatCheckQuery {
  std::int32_t serial = 0;
  ZVK_ENVELOPE_RECORD(NatCheckQuery);
};

// Serves both as the payload at field 14 and as text_list inside NatCheckReply, so a change here
// alters both encodings.
struct NumberedTextList {
  std::int32_t number = 0;
  std::vector<std::string> texts;
  ZVK_ENVELOPE_RECORD(NumberedTextList);
};

struct NatCheckReply {
  std::int32_t port = 0;
  // Absent and present but empty are different values: after port 40000 (08 c0 b8 02) an empty
  // list still adds 12 00, an absent one adds nothing.
  std::optional<NumberedTextList> text_list;
  ZVK_ENVELOPE_RECORD(NatCheckReply);
};

struct LinkKeyBundle {
  std::vector<Bytes> keys;
  std::uint32_t version = 0;
  Bytes signed_params;
  ZVK_ENVELOPE_RECORD(LinkKeyBundle);
};

struct TunnelHttpHeader {
  std::string name;
  std::string value;
  ZVK_ENVELOPE_RECORD(TunnelHttpHeader);
};

struct TunnelHttpRequest {
  std::string method;
  std::string path;
  std::vector<TunnelHttpHeader> headers;
  // Bytes take any content: C3 28 is accepted here, but in a text field such as method it makes
  // the reader reject the frame.
  Bytes body;
  ZVK_ENVELOPE_RECORD(TunnelHttpRequest);
};

struct TunnelHttpResponse {
  std::int32_t status = 0;
  std::vector<TunnelHttpHeader> headers;
  Bytes body;
  std::string error;
  ZVK_ENVELOPE_RECORD(TunnelHttpResponse);
};

// Its users hold it in a std::optional, which tells zero from not set: in EnvelopeItem9 the bytes
// 42 00 mean that f8 is present with f1 = 0.
struct WrappedNumber {
  std::int64_t f1 = 0;
  ZVK_ENVELOPE_RECORD(WrappedNumber);
};

struct WrappedText {
  std::string f1;
  ZVK_ENVELOPE_RECORD(WrappedText);
};

struct EnvelopeItem6 {
  std::string f1;
  std::int32_t f2 = 0;
  ZVK_ENVELOPE_RECORD(EnvelopeItem6);
};

// Number 1 has no member here, so an incoming field 1 is treated as unknown.
struct EnvelopeItem7 {
  bool f2 = false;
  ZVK_ENVELOPE_RECORD(EnvelopeItem7);
};

struct EnvelopeItem8 {
  std::string f1;
  std::int32_t f2 = 0;
  std::string f3;
  std::int32_t f4 = 0;
  std::string f5;
  std::string f6;
  std::int32_t f7 = 0;
  bool f8 = false;
  std::int32_t f9 = 0;
  Bytes f10;
  std::string f11;
  std::string f12;
  ZVK_ENVELOPE_RECORD(EnvelopeItem8);
};

struct EnvelopeItem9 {
  Bytes f1;
  std::string f2;
  std::int32_t f3 = 0;
  std::int32_t f4 = 0;
  bool f5 = false;
  std::int32_t f6 = 0;
  Bytes f7;
  std::optional<WrappedNumber> f8;
  std::optional<WrappedText> f9;
  std::string f10;
  ZVK_ENVELOPE_RECORD(EnvelopeItem9);
};

struct EnvelopeItem10 {
  Bytes f1;
  std::string f2;
  std::string f3;
  std::int32_t f4 = 0;
  std::string f5;
  std::int32_t f6 = 0;
  Bytes f7;
  std::string f8;
  ZVK_ENVELOPE_RECORD(EnvelopeItem10);
};

// One-of groups: not set, the lower-numbered member, or the higher one.
using Item11Choice = std::variant<std::monostate, std::int32_t, bool>;  // f5, f6
using Item19Choice = std::variant<std::monostate, std::string, Bytes>;  // f4, f5

struct EnvelopeItem11 {
  Bytes f1;
  Bytes f2;
  std::int32_t f3 = 0;
  std::string f4;
  // Setting one member drops the other: reading 28 07 30 01 (f5 = 7, then f6 = true) leaves just
  // the bool. A held 0 or false is still written.
  Item11Choice one_of;
  std::string f7;
  std::int32_t f8 = 0;
  bool f9 = false;
  std::int32_t f10 = 0;
  Bytes f11;
  std::string f12;
  ZVK_ENVELOPE_RECORD(EnvelopeItem11);
};

struct EnvelopeItem12 {
  Bytes f1;
  std::string f2;
  Bytes f3;
  std::optional<WrappedNumber> f4;
  std::optional<WrappedText> f5;
  ZVK_ENVELOPE_RECORD(EnvelopeItem12);
};

struct EnvelopeItem13 {
  Bytes f1;
  Bytes f2;
  std::string f3;
  std::string f4;
  std::string f5;
  Bytes f6;
  ZVK_ENVELOPE_RECORD(EnvelopeItem13);
};

struct EnvelopeItem15 {
  std::string f1;
  Bytes f2;
  Bytes f3;
  std::string f4;
  bool f5 = false;
  ZVK_ENVELOPE_RECORD(EnvelopeItem15);
};

struct EnvelopeItem16 {
  std::int32_t f1 = 0;
  std::int32_t f2 = 0;
  ZVK_ENVELOPE_RECORD(EnvelopeItem16);
};

struct EnvelopeItem17 {
  std::string f1;
  ZVK_ENVELOPE_RECORD(EnvelopeItem17);
};

struct EnvelopeItem18 {
  std::string f1;
  std::string f2;
  Bytes f3;
  std::string f4;
  bool f5 = false;
  std::string f6;
  std::int32_t f7 = 0;
  std::string f8;
  std::optional<WrappedNumber> f9;
  std::optional<WrappedText> f10;
  std::string f11;
  ZVK_ENVELOPE_RECORD(EnvelopeItem18);
};

struct EnvelopeItem19 {
  Bytes f1;
  std::string f2;
  std::string f3;
  Item19Choice one_of;
  std::string f6;
  std::string f7;
  std::int32_t f9 = 0;
  Bytes f10;
  std::int32_t f11 = 0;
  std::string f12;
  ZVK_ENVELOPE_RECORD(EnvelopeItem19);
};

struct EnvelopeItem22 {
  std::string f1;
  std::string f2;
  std::string f3;
  std::string f4;
  std::string f5;
  std::string f6;
  std::string f7;
  ZVK_ENVELOPE_RECORD(EnvelopeItem22);
};

struct EnvelopeItem23 {
  std::string f1;
  std::vector<std::string> f2;
  ZVK_ENVELOPE_RECORD(EnvelopeItem23);
};

struct EnvelopeItem24 {
  Bytes f1;
  ZVK_ENVELOPE_RECORD(EnvelopeItem24);
};

struct EnvelopeItem26 {
  std::string f1;
  ZVK_ENVELOPE_RECORD(EnvelopeItem26);
};

struct EnvelopeItem29 {
  std::string f1;
  Bytes f2;
  std::string f3;
  std::string f4;
  ZVK_ENVELOPE_RECORD(EnvelopeItem29);
};

// Alternative i (from 1) is the variant at field number i + 5.
using Payload = std::variant<std::monostate, EnvelopeItem6, EnvelopeItem7, EnvelopeItem8, EnvelopeItem9, EnvelopeItem10,
                             EnvelopeItem11, EnvelopeItem12, EnvelopeItem13, NumberedTextList, EnvelopeItem15,
                             EnvelopeItem16, EnvelopeItem17, EnvelopeItem18, EnvelopeItem19, NatCheckQuery,
                             NatCheckReply, EnvelopeItem22, EnvelopeItem23, EnvelopeItem24, LinkKeyBundle,
                             EnvelopeItem26, TunnelHttpRequest, TunnelHttpResponse, EnvelopeItem29>;

// Field numbers follow from the position in Payload, so inserting or removing an alternative
// before the end renumbers those after it and breaks the wire format.
inline constexpr std::uint32_t kFirstVariantField = 6;

struct ServerEnvelope {
  // A second variant in the same frame replaces the first without merging: a LinkKeyBundle with a
  // key followed by one with version 7 leaves version 7 and no keys.
  Payload payload;
  ZVK_ENVELOPE_RECORD(ServerEnvelope);
};

// Not a variant: the signed key-exchange parameters of the secured link.
struct KeyExchangeParams {
  Bytes public_key;
  std::uint32_t version = 0;
  ZVK_ENVELOPE_RECORD(KeyExchangeParams);
};

#undef ZVK_ENVELOPE_RECORD

}  // namespace zvk_common::envelope
