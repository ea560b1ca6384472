/*
 * Pins the envelope codec down to single bytes, with frames written as hex text on both the input
 * and the output side. Most tests walk a table of cases: decode_ok or parse_server_envelope reads
 * a frame, the result is compared with a hand-built envelope or an error kind, and encode_hex
 * writes it again. A second group walks the message_info tables themselves, so a field added there
 * is tested without a new case. Those walks share running counters and write through untyped
 * pointers, so they rely on the tables naming the right kind for each member.
 */
#include "libs/zvk_common/src/envelope/envelope.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "libs/zvk_common/src/envelope/tables.h"

namespace zvk_common::envelope {
namespace {

// Collects digits in pairs: hi holds the first digit of a pair and is -1 between pairs. A2 gives
// 10 << 4 | 2 = 162. Whitespace is skipped wherever it stands, and a lone last digit is dropped.
// The text must hold only hex digits and whitespace, since a character that is not a digit is
// taken for a letter from a to f.
Bytes hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// Upper case with one space between bytes and none at the ends, because the tests compare this
// text with their literals character by character. No bytes give an empty string.
std::string to_hex(const Bytes& b) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

ServerEnvelope with(Payload p) {
  ServerEnvelope e;
  e.payload = std::move(p);
  return e;
}

// A failed write comes back as text starting with "error: ", which no expected hex string matches,
// so the comparison in the test fails and shows the reason. The capacity check lives here so that
// it runs for every envelope the case tables write.
std::string encode_hex(const ServerEnvelope& e) {
  auto r = write_server_envelope(e);
  if (!r) return "error: " + r.error().text();
  EXPECT_EQ(r->capacity(), r->size());
  return to_hex(*r);
}

// Reports a rejected frame but still returns an empty envelope, so the remaining cases run. It
// uses EXPECT because ASSERT needs a function that returns void.
ServerEnvelope decode_ok(std::string_view h) {
  auto r = parse_server_envelope(hex(h));
  EXPECT_TRUE(r.has_value()) << h << ": " << (r ? "" : r.error().text());
  return r ? *r : ServerEnvelope{};
}

UnknownField varint_field(std::uint32_t number, std::uint64_t v) {
  return UnknownField{.number = number, .wire_type = WireType::Varint, .value = v};
}

TEST(EnvelopeTest, WorkedExamplesEncodeExactlyAndDecodeBack) {
  struct Case {
    const char* what;
    ServerEnvelope envelope;
    const char* bytes;
  };
  // A tag is field << 3 | wire type, in base 128 with the low bits first: field 20 with a length
  // gives 162, written A2 01. Port 40000 is 64 + 56 * 128 + 2 * 16384, hence C0 B8 02. A negative
  // serial is widened to 64 bits and takes ten bytes, so with its tag the length is 0B. A default
  // value is left out, but the variant itself and a present empty text_list are still written with
  // length 00.
  Case cases[] = {
      {"serial 3", with(NatCheckQuery{.serial = 3}), "A2 01 02 08 03"},
      {"serial 0", with(NatCheckQuery{.serial = 0}), "A2 01 00"},
      {"serial -1", with(NatCheckQuery{.serial = -1}), "A2 01 0B 08 FF FF FF FF FF FF FF FF FF 01"},
      {"port with empty text_list", with(NatCheckReply{.port = 40000, .text_list = NumberedTextList{}}),
       "AA 01 06 08 C0 B8 02 12 00"},
      {"port alone", with(NatCheckReply{.port = 40000}), "AA 01 04 08 C0 B8 02"},
      {"empty request", with(TunnelHttpRequest{}), "DA 01 00"},
      {"empty envelope", ServerEnvelope{}, ""},
      {"first one-byte tag", with(EnvelopeItem6{}), "32 00"},
      {"last two-byte tag", with(EnvelopeItem29{}), "EA 01 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encode_hex(c.envelope), c.bytes);
    EXPECT_EQ(decode_ok(c.bytes), c.envelope);
  }
}

TEST(EnvelopeTest, WriteFillsCachedSizes) {
  auto e = with(NatCheckReply{.port = 40000, .text_list = NumberedTextList{.texts = {"ab"}}});
  auto out = write_server_envelope(e);
  ASSERT_TRUE(out);
  const auto& reply = std::get<NatCheckReply>(e.payload);
  // The reply body is 4 bytes of port plus 6 of text list, 10 in all; the envelope adds a two-byte
  // tag and a one-byte length, which makes 13 and explains the 3 subtracted below. The list itself
  // is 12 02 61 62, so 4.
  EXPECT_EQ(e.cached_size.value, out->size());
  EXPECT_EQ(reply.cached_size.value, out->size() - 3);
  EXPECT_EQ(reply.text_list->cached_size.value, 4u);
}

TEST(EnvelopeTest, ReadingKeepsTheLastVariantAndUnknownFields) {
  struct Case {
    const char* what;
    const char* bytes;
    ServerEnvelope expected;
    const char* reencoded;  // nullptr: the same bytes
  };
  // These envelopes have no variant. Field 6 is a variant's number, but arriving as a varint it
  // does not match the variant's wire type and is kept as unknown; field 30 lies just past the
  // last variant, 29.
  ServerEnvelope only_unknown6;
  only_unknown6.unknown_fields = {varint_field(6, 5)};
  ServerEnvelope only_unknown1;
  only_unknown1.unknown_fields = {varint_field(1, 1)};
  ServerEnvelope only_unknown30;
  only_unknown30.unknown_fields = {
      UnknownField{.number = 30, .wire_type = WireType::LengthDelimited, .data = bytes_of("x")}};
  // Fixed-width values are little-endian on the wire, so the bytes 01 02 03 04 are held as
  // 0x04030201 and come out again in the same order.
  ServerEnvelope fixed;
  fixed.unknown_fields = {UnknownField{.number = 2, .wire_type = WireType::Fixed64, .value = 0x0807060504030201},
                          UnknownField{.number = 3, .wire_type = WireType::Fixed32, .value = 0x04030201}};
  // A later variant or nested message replaces the earlier one without merging, so in "25 twice"
  // the key A is gone and only version 7 stays. Values are written back in their shortest form: 83
  // 00 is 3 spread over two bytes and returns as 03. A group is closed by any end-group tag,
  // whatever its number (0B opens group 1, 14 ends group 2), and also by the end of the variant
  // that holds it.
  Case cases[] = {
      {"21 then 25", "AA 01 02 08 05 CA 01 03 0A 01 41", with(LinkKeyBundle{.keys = {bytes_of("A")}}),
       "CA 01 03 0A 01 41"},
      {"25 twice", "CA 01 03 0A 01 41 CA 01 02 10 07", with(LinkKeyBundle{.version = 7}), "CA 01 02 10 07"},
      {"field 6 as a varint", "30 05", only_unknown6, nullptr},
      {"field 1 only", "08 01", only_unknown1, nullptr},
      {"field 30 only", "F2 01 01 78", only_unknown30, nullptr},
      {"fixed-width unknowns", "11 01 02 03 04 05 06 07 08 1D 01 02 03 04", fixed, nullptr},
      {"port -1 in ten bytes", "AA 01 0B 08 FF FF FF FF FF FF FF FF FF 01", with(NatCheckReply{.port = -1}), nullptr},
      {"C3 28 in a bytes field", "DA 01 04 22 02 C3 28", with(TunnelHttpRequest{.body = {0xC3, 0x28}}), nullptr},
      {"nested message replaced whole", "AA 01 08 12 02 08 01 12 02 12 00",
       with(NatCheckReply{.text_list = NumberedTextList{.texts = {""}}}), "AA 01 04 12 02 12 00"},
      {"over-long varint of 3", "A2 01 03 08 83 00", with(NatCheckQuery{.serial = 3}), "A2 01 02 08 03"},
      {"bool from any non-zero varint", "3A 03 10 80 01", with(EnvelopeItem7{.f2 = true}), "3A 02 10 01"},
      {"skipped group, other end number", "0B 08 01 14", ServerEnvelope{}, ""},
      {"group inside a variant", "A2 01 06 0B 1B 1C 0C 08 03", with(NatCheckQuery{.serial = 3}), "A2 01 02 08 03"},
      {"group open at the variant's end", "A2 01 03 08 03 13", with(NatCheckQuery{.serial = 3}), "A2 01 02 08 03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerEnvelope got = decode_ok(c.bytes);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(encode_hex(got), c.reencoded ? c.reencoded : c.bytes);
  }
}

TEST(EnvelopeTest, ReadingRejectsTheWholeFrame) {
  struct Case {
    const char* what;
    const char* bytes;
    DecodeErrorKind kind;
  };
  // Several cases sit right on a limit. The tag 80 80 80 80 10 is 2^32, and a tenth varint byte of
  // 02 would be 2^64. Port 4294967295 is refused although its low 32 bits look like -1, because a
  // negative int32 must come in the ten-byte form. The kind also depends on what runs over: a
  // nested message longer than its surroundings gives LimitGreaterThanCurrent, while a bytes field
  // or varint that crosses its message's end gives UnexpectedEnd, even when the frame still has
  // bytes to offer.
  Case cases[] = {
      {"field 0", "00", DecodeErrorKind::IncorrectTag},
      {"field 0 after a variant", "A2 01 00 02 00", DecodeErrorKind::IncorrectTag},
      {"wire type 6", "0E", DecodeErrorKind::IncorrectTag},
      {"wire type 7", "0F", DecodeErrorKind::IncorrectTag},
      {"tag above 32 bits", "80 80 80 80 10", DecodeErrorKind::IncorrectTag},
      {"end of group outside a group", "0C", DecodeErrorKind::UnexpectedWireType},
      {"end of group inside a variant", "A2 01 01 0C", DecodeErrorKind::UnexpectedWireType},
      {"11-byte varint", "08 FF FF FF FF FF FF FF FF FF FF 01", DecodeErrorKind::MalformedVarint},
      {"varint beyond 64 bits", "08 FF FF FF FF FF FF FF FF FF 02", DecodeErrorKind::MalformedVarint},
      {"port 2147483648", "AA 01 06 08 80 80 80 80 08", DecodeErrorKind::Int32OutOfRange},
      {"port 4294967295", "AA 01 06 08 FF FF FF FF 0F", DecodeErrorKind::Int32OutOfRange},
      {"version above 32 bits", "CA 01 06 10 80 80 80 80 10", DecodeErrorKind::Uint32OutOfRange},
      {"text length above 32 bits", "DA 01 06 0A 80 80 80 80 10", DecodeErrorKind::LengthOutOfRange},
      {"C3 28 in a text field", "DA 01 04 0A 02 C3 28", DecodeErrorKind::InvalidUtf8},
      {"variant past the frame's end", "A2 01 05 08 03", DecodeErrorKind::LimitGreaterThanCurrent},
      {"nested past its variant's end", "AA 01 03 12 05 08 01 00 00", DecodeErrorKind::LimitGreaterThanCurrent},
      {"nested end beyond 64 bits", "A2 01 FF FF FF FF FF FF FF FF FF 01", DecodeErrorKind::LimitOverflow},
      {"bytes past the variant's end", "DA 01 02 22 05 01 02 03 04 05", DecodeErrorKind::UnexpectedEnd},
      {"unknown value past the frame", "12 05 01", DecodeErrorKind::UnexpectedEnd},
      {"fixed64 cut short", "11 01 02 03", DecodeErrorKind::UnexpectedEnd},
      {"varint cut short", "08 80", DecodeErrorKind::UnexpectedEnd},
      {"varint cut by its message's end", "A2 01 02 08 80 01", DecodeErrorKind::UnexpectedEnd},
      {"tag cut short", "A2", DecodeErrorKind::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_server_envelope(hex(c.bytes));
    // Must stop the test here, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text();
  }
}

TEST(EnvelopeTest, ErrorTextsReadWell) {
  EXPECT_EQ(DecodeError{DecodeErrorKind::IncorrectTag}.text(), "incorrect tag");
  EXPECT_EQ(DecodeError{DecodeErrorKind::UnexpectedWireType}.text(), "unexpected wire type");
  EXPECT_EQ(DecodeError{DecodeErrorKind::OverRecursionLimit}.text(), "over recursion limit");
  EXPECT_EQ(DecodeError{DecodeErrorKind::LimitOverflow}.text(), "limit overflow");
  EXPECT_EQ(DecodeError{DecodeErrorKind::LimitGreaterThanCurrent}.text(), "new limit greater than the current one");
  // Walks the kinds by number from 0 up to InvalidUtf8, so a kind declared after that one would
  // not be visited. Each visited kind needs a text that differs from the plain "decode error".
  for (int k = 0; k <= static_cast<int>(DecodeErrorKind::InvalidUtf8); ++k) {
    auto text = decode_error_text(static_cast<DecodeErrorKind>(k));
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text, "decode error");
  }
}

// Groups nested `n` deep, each closed again, followed by `tail`.
Bytes nested_groups(std::size_t n, bool closed = true) {
  // 0x0B opens a group numbered 1 and 0x0C closes one, so n = 2 gives 0B 0B 0C 0C. With closed set
  // to false the input ends while all n groups are still open.
  Bytes b(n, 0x0B);
  if (closed) b.insert(b.end(), n, 0x0C);
  return b;
}

TEST(EnvelopeTest, GroupDepthCountsOnlyGroupsInsideASkippedGroup) {
  // At the envelope's level the outer group is free and 100 more may nest.
  EXPECT_TRUE(parse_server_envelope(nested_groups(101)).has_value());
  auto r = parse_server_envelope(nested_groups(102));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DecodeErrorKind::OverRecursionLimit);

  // Inside a variant one level is already taken.
  auto in_variant = [](std::size_t n) {
    // The length is written by hand as a two-byte varint: 100 groups take 200 bytes, giving C8 01.
    // This form holds for sizes below 16384, which covers both calls here.
    Bytes inner = nested_groups(n);
    Bytes b = {0xA2, 0x01, static_cast<std::uint8_t>(inner.size() | 0x80),
               static_cast<std::uint8_t>(inner.size() >> 7)};
    b.insert(b.end(), inner.begin(), inner.end());
    return parse_server_envelope(b);
  };
  EXPECT_TRUE(in_variant(100).has_value());
  auto deep = in_variant(101);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, DecodeErrorKind::OverRecursionLimit);

  // Siblings do not add up: depth comes back down as groups close.
  Bytes siblings;
  // Opens 4500 groups in all, far more than the limit, yet never more than 90 at once.
  for (int i = 0; i < 50; ++i) {
    Bytes g = nested_groups(90);
    siblings.insert(siblings.end(), g.begin(), g.end());
  }
  EXPECT_TRUE(parse_server_envelope(siblings).has_value());
}

// The unclosed input must fail on depth and not as UnexpectedEnd, which shows that the reader
// gives up at the limit before it reaches the end of the data. The closed input is well formed
// apart from its depth, so it proves the limit alone is enough to refuse it.
TEST(EnvelopeTest, TenThousandNestedGroupsFailWithTheRecursionKind) {
  auto r = parse_server_envelope(nested_groups(10000, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DecodeErrorKind::OverRecursionLimit);
  auto closed = parse_server_envelope(nested_groups(10000));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, DecodeErrorKind::OverRecursionLimit);
}

// An empty element of a repeated field still counts as an element and is written as 0A 00;
// dropping it would change the number of keys. A singular version of 0 or empty signed_params
// leaves no trace.
TEST(EnvelopeTest, WritingLeavesOutDefaultsAndPutsUnknownFieldsLast) {
  EXPECT_EQ(encode_hex(with(LinkKeyBundle{.keys = {{}, {0x01}}})), "CA 01 05 0A 00 0A 01 01");
  EXPECT_EQ(encode_hex(with(LinkKeyBundle{.keys = {{}}, .version = 0, .signed_params = {}})), "CA 01 02 0A 00");
  EXPECT_EQ(encode_hex(with(LinkKeyBundle{.keys = {}, .version = 1, .signed_params = {0xAA}})),
            "CA 01 05 10 01 1A 01 AA");

  struct Case {
    const char* what;
    const char* bytes;
    const char* reencoded;
  };
  // Unknown fields move behind the known ones but are not sorted: 28 01 18 02 keeps field 5 ahead
  // of field 3. A known number with another wire type is treated as unknown too, and in the last
  // case it does not disturb the variant already read.
  Case cases[] = {
      {"unknown before keys", "CA 01 05 20 07 0A 01 41", "CA 01 05 0A 01 41 20 07"},
      {"envelope unknown before the variant", "08 01 A2 01 02 08 03", "A2 01 02 08 03 08 01"},
      {"unknowns keep their order", "CA 01 06 28 01 18 02 10 03", "CA 01 06 10 03 28 01 18 02"},
      {"known number, other wire type", "A2 01 03 0A 01 78", "A2 01 03 0A 01 78"},
      {"variant number as a varint beside a variant", "32 00 30 05", "32 00 30 05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encode_hex(decode_ok(c.bytes)), c.reencoded);
  }
}

TEST(EnvelopeTest, UnknownGroupEntriesAreNeverWritten) {
  // The reader never keeps a group; one put in by hand is left out whole.
  ServerEnvelope e = with(NatCheckQuery{.serial = 3});
  // Only the two group entries disappear. The varint standing between them is written as usual,
  // which gives the trailing 08 01.
  e.unknown_fields = {UnknownField{.number = 2, .wire_type = WireType::StartGroup}, varint_field(1, 1),
                      UnknownField{.number = 2, .wire_type = WireType::EndGroup}};
  EXPECT_EQ(encode_hex(e), "A2 01 02 08 03 08 01");
}

TEST(EnvelopeTest, OtherMessagesEdgeCases) {
  struct Case {
    const char* what;
    const char* bytes;
    ServerEnvelope expected;
    const char* reencoded;
  };
  EnvelopeItem7 item7{.f2 = true};
  item7.unknown_fields = {varint_field(1, 5)};
  // Fields of a one-of share one slot, so the last one read wins: field 5 then 6 leaves only the
  // bool. The type of the value selects the field, 7 for the int32 and true for the bool. Unlike a
  // singular field, a chosen member is written even when it is 0 or empty, and it follows the
  // ordinary fields whatever its number, as 2A 00 after field 12 shows. A nested message keeps its
  // presence the same way: 42 00 is an empty field 8, while 4A 00 has none.
  Case cases[] = {
      {"item 11, field 5 then 6", "5A 07 28 07 30 01 0A 01 41",
       with(EnvelopeItem11{.f1 = bytes_of("A"), .one_of = true}), "5A 05 0A 01 41 30 01"},
      {"item 11, 6 then 5", "5A 04 30 01 28 07", with(EnvelopeItem11{.one_of = 7}), "5A 02 28 07"},
      {"item 11, int32 0 in the group", "5A 04 28 00 18 01", with(EnvelopeItem11{.f3 = 1, .one_of = 0}),
       "5A 04 18 01 28 00"},
      {"item 19, empty bytes in the group", "9A 01 05 2A 00 62 01 78",
       with(EnvelopeItem19{.one_of = Bytes{}, .f12 = "x"}), "9A 01 05 62 01 78 2A 00"},
      {"item 19, abc in the group", "9A 01 08 22 03 61 62 63 32 01 78",
       with(EnvelopeItem19{.one_of = std::string("abc"), .f6 = "x"}), "9A 01 08 32 01 78 22 03 61 62 63"},
      {"item 19, no field 8", "9A 01 02 40 01", {}, "9A 01 02 40 01"},
      {"item 7 with a field 1", "3A 04 08 05 10 01", with(item7), "3A 04 10 01 08 05"},
      {"item 9, field 8 with 0", "4A 02 42 00", with(EnvelopeItem9{.f8 = WrappedNumber{}}), "4A 02 42 00"},
      {"item 9, field 8 absent", "4A 00", with(EnvelopeItem9{}), "4A 00"},
      {"item 9, field 8 replaced whole", "4A 06 42 02 08 05 42 00", with(EnvelopeItem9{.f8 = WrappedNumber{}}),
       "4A 02 42 00"},
      {"item 12, wrapped text", "62 05 2A 03 0A 01 78", with(EnvelopeItem12{.f5 = WrappedText{.f1 = "x"}}),
       "62 05 2A 03 0A 01 78"},
      {"wrapped int64 -1", "62 0D 22 0B 08 FF FF FF FF FF FF FF FF FF 01",
       with(EnvelopeItem12{.f4 = WrappedNumber{.f1 = -1}}), "62 0D 22 0B 08 FF FF FF FF FF FF FF FF FF 01"},
      {"item 23, empty repeated texts", "BA 01 04 12 00 12 00", with(EnvelopeItem23{.f2 = {"", ""}}),
       "BA 01 04 12 00 12 00"},
  };
  // Item 19 with field 8 keeps it as unknown.
  EnvelopeItem19 item19;
  item19.unknown_fields = {varint_field(8, 1)};
  // Fills the empty slot left in the table above. The index is a position, so a case inserted
  // before "item 19, no field 8" must change it.
  cases[5].expected = with(item19);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerEnvelope got = decode_ok(c.bytes);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(encode_hex(got), c.reencoded);
  }
}

// The frame of variant `variant` whose message holds one field with the
// given tag and value bytes, nested through `path` (field numbers of
// wrapper messages) when it is not a direct field.
Bytes frame_with(std::uint32_t variant, std::vector<std::uint32_t> path, std::uint32_t number, Bytes value) {
  // Puts a tag in front of inner, and for wire type 2 also its length. For wire type 0 the bytes
  // are taken as a finished varint and added as they are. This encoder is separate from the codec
  // under test, so an error there cannot cancel itself out.
  auto wrap = [](std::uint32_t n, std::uint32_t wire, const Bytes& inner) {
    Bytes b;
    std::uint64_t tag = std::uint64_t{n} << 3 | wire;
    while (tag >= 0x80) {
      b.push_back(static_cast<std::uint8_t>(tag | 0x80));
      tag >>= 7;
    }
    b.push_back(static_cast<std::uint8_t>(tag));
    if (wire == 2) {
      std::uint64_t len = inner.size();
      while (len >= 0x80) {
        b.push_back(static_cast<std::uint8_t>(len | 0x80));
        len >>= 7;
      }
      b.push_back(static_cast<std::uint8_t>(len));
    }
    b.insert(b.end(), inner.begin(), inner.end());
    return b;
  };
  // An empty value asks for the bad text: C3 begins a two-byte UTF-8 sequence and 28 cannot
  // continue it.
  bool text = value.empty();
  Bytes body = text ? wrap(number, 2, Bytes{0xC3, 0x28}) : wrap(number, 0, value);
  // Works from the innermost wrapper outwards, because each length counts the finished bytes
  // inside it. A path of {2, 5} wraps the field in 5 first, then in 2, then in the variant.
  for (auto it = path.rbegin(); it != path.rend(); ++it) body = wrap(*it, 2, body);
  return wrap(variant, 2, body);
}

// For every int32 and text field of every message reachable from the
// envelope: a ten-byte -1 decodes, 2147483648 rejects the frame, and C3 28
// in a text rejects it.
TEST(EnvelopeTest, EveryInt32AndTextFieldFollowsTheRules) {
  using namespace detail;
  int int32_fields = 0, text_fields = 0;
  // A std::function, since the lambda has to call itself. It follows nested tables without a depth
  // check, so it ends only while no message contains itself. A failed ASSERT leaves just the
  // current call, and the walk then continues with the caller's next field.
  std::function<void(std::uint32_t, std::vector<std::uint32_t>, const MessageInfo&)> visit =
      [&](std::uint32_t variant, std::vector<std::uint32_t> path, const MessageInfo& info) {
        for (const FieldInfo& f : info.fields) {
          SCOPED_TRACE(std::string(info.name) + "." + f.name);
          if (f.kind == Kind::Message) {
            // A copy, so that the number added for this branch does not show up in the path of the
            // fields after it.
            auto deeper = path;
            deeper.push_back(f.number);
            visit(variant, deeper, *f.nested);
          } else if (f.kind == Kind::Int32) {
            ++int32_fields;
            Bytes minus_one = hex("FF FF FF FF FF FF FF FF FF 01");
            auto ok = parse_server_envelope(frame_with(variant, path, f.number, minus_one));
            ASSERT_TRUE(ok);
            auto again = write_server_envelope(*ok);
            ASSERT_TRUE(again);
            EXPECT_EQ(*again, frame_with(variant, path, f.number, minus_one));
            auto big = parse_server_envelope(frame_with(variant, path, f.number, hex("80 80 80 80 08")));
            ASSERT_FALSE(big);
            EXPECT_EQ(big.error().kind, DecodeErrorKind::Int32OutOfRange);
          } else if (f.kind == Kind::Text) {
            ++text_fields;
            auto bad = parse_server_envelope(frame_with(variant, path, f.number, {}));
            ASSERT_FALSE(bad);
            EXPECT_EQ(bad.error().kind, DecodeErrorKind::InvalidUtf8);
          }
        }
      };
  for (const FieldInfo& v : message_info<ServerEnvelope>.fields) visit(v.number, {}, *v.nested);
  // The tables' own count, as a guard against a table that lost its fields.
  EXPECT_EQ(int32_fields, 24);
  EXPECT_EQ(text_fields, 60);
}

// Sets every field of a record to a value that is not the default, with
// empty elements in every repeated field; `member` picks which one-of member.
void fill(const detail::MessageInfo& info, void* record, int member, int& counter) {
  using namespace detail;
  // Writes through an untyped pointer, so the field's kind must match the member's real type. The
  // counter makes values differ from field to field, which exposes two members that were swapped.
  // Int32 values alternate between negative and positive, 3 giving -3 and 4 giving 4000, to cover
  // both long and short varints. The text contains a two-byte UTF-8 character.
  auto set = [&](const FieldInfo& f, void* v, bool empty) {
    ++counter;
    switch (f.kind) {
      case Kind::Int32: *static_cast<std::int32_t*>(v) = counter % 2 ? -counter : counter * 1000; break;
      case Kind::Uint32: *static_cast<std::uint32_t*>(v) = 0xFFFFFFF0u + static_cast<std::uint32_t>(counter % 8); break;
      case Kind::Int64: *static_cast<std::int64_t*>(v) = -(std::int64_t{1} << 40) - counter; break;
      case Kind::Bool: *static_cast<bool*>(v) = true; break;
      case Kind::Text: *static_cast<std::string*>(v) = empty ? "" : "t\xC3\xA9xt" + std::to_string(counter); break;
      case Kind::Bytes:
        *static_cast<Bytes*>(v) = empty ? Bytes{} : Bytes{0x00, 0xFF, static_cast<std::uint8_t>(counter)};
        break;
      case Kind::Message:
        if (!empty) fill(*f.nested, v, member, counter);
        break;
    }
  };
  int one_of_seen = 0;
  for (const FieldInfo& f : info.fields) {
    // Adds an empty element and then a filled one. Each pointer is used before the next append,
    // which may move the elements.
    if (f.card == Card::Repeated) {
      set(f, f.append(record), true);
      set(f, f.append(record), false);
    } else if (f.card == Card::Present && f.kind != Kind::Message) {
      // A present field that is not a message counts as a one-of member. Only the member whose
      // position matches is put; the others are left alone, as they share its slot.
      if (one_of_seen++ == member) set(f, f.put(record), false);
    } else {
      set(f, f.put(record), false);
    }
  }
  // Every record, nested ones included, gets an unknown field. Its number must stay out of the
  // tables, or the reader would take it for a known field and the comparison would fail.
  info.unknown(record)->push_back(varint_field(30, static_cast<std::uint64_t>(counter)));
}

TEST(EnvelopeTest, EveryVariantWithEveryFieldSetRoundTrips) {
  using namespace detail;
  const MessageInfo& env = message_info<ServerEnvelope>;
  for (const FieldInfo& v : env.fields) {
    // Two passes choose the first and then the second one-of member; a message without a one-of is
    // filled the same way both times.
    for (int member = 0; member < 2; ++member) {
      SCOPED_TRACE(std::string(v.name) + " member " + std::to_string(member));
      ServerEnvelope e;
      int counter = 0;
      // put makes this variant the payload and returns the place where its message lives, which
      // fill then writes to directly.
      fill(*v.nested, v.put(&e), member, counter);
      e.unknown_fields = {UnknownField{.number = 31, .wire_type = WireType::LengthDelimited, .data = {1, 2}}};
      auto bytes = write_server_envelope(e);
      ASSERT_TRUE(bytes);
      EXPECT_EQ(bytes->capacity(), bytes->size());
      auto back = parse_server_envelope(*bytes);
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(*back, e);
      EXPECT_EQ(variant_field(*back), v.number);
      auto again = write_server_envelope(*back);
      ASSERT_TRUE(again);
      // Comparing bytes as well as values shows that the order of fields, unknown ones included,
      // is stable over a full round trip.
      EXPECT_EQ(*again, *bytes);
    }
  }
}

// Singular members are reached by offset; the offset must name the member.
void check_offsets(const detail::MessageInfo& info, void* record) {
  using namespace detail;
  for (const FieldInfo& f : info.fields) {
    SCOPED_TRACE(std::string(info.name) + "." + f.name);
    // The offset is compared with the address that put returns for the same record, so a wrong
    // offset is caught before it reads or writes a neighbouring member. Fields of other cards are
    // not checked this way; for messages among them, an element is created first so that there is
    // a real record to descend into.
    if (f.card == Card::Singular) {
      EXPECT_EQ(f.put(record), static_cast<char*>(record) + f.offset);
    } else if (f.kind == Kind::Message) {
      check_offsets(*f.nested, f.card == Card::Repeated ? f.append(record) : f.put(record));
    }
  }
}

TEST(EnvelopeTest, TablesReachTheirMembers) {
  using namespace detail;
  for (const FieldInfo& v : message_info<ServerEnvelope>.fields) {
    ServerEnvelope e;
    check_offsets(*v.nested, v.put(&e));
  }
  KeyExchangeParams params;
  check_offsets(message_info<KeyExchangeParams>, &params);
}

// The second header is empty and still appears as 1A 00. The outer length 3A is 58: 6 bytes of
// method, 12 of path, 34 and 2 of headers, and 4 of body.
TEST(EnvelopeTest, TypedRequestRoundTrips) {
  TunnelHttpRequest req{.method = "POST",
                        .path = "/api/x?y=1",
                        .headers = {{.name = "Content-Type", .value = "application/json"}, {}},
                        .body = bytes_of("{}")};
  auto bytes = write_server_envelope(with(req));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(to_hex(*bytes),
            "DA 01 3A 0A 04 50 4F 53 54 12 0A 2F 61 70 69 2F 78 3F 79 3D 31 1A 20 0A 0C 43 6F 6E 74 65 6E 74 2D 54 "
            "79 70 65 12 10 61 70 70 6C 69 63 61 74 69 6F 6E 2F 6A 73 6F 6E 1A 00 22 02 7B 7D");
  auto back = parse_server_envelope(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<TunnelHttpRequest>(back->payload), req);
}

// Calls write_record directly because it takes the limit as an argument. The body field needs 22
// bytes, a tag, a length and 20 of data, and the envelope adds 3, so 25 is the smallest limit that
// passes.
TEST(EnvelopeTest, AMessageTooLargeForItsSizeFailsToWrite) {
  using namespace detail;
  // The real limit is 32 bits; a small one stands in for it.
  ServerEnvelope e = with(TunnelHttpResponse{.body = Bytes(20, 7)});
  auto fits = write_record(message_info<ServerEnvelope>, &e, 25);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 25u);
  EXPECT_FALSE(write_record(message_info<ServerEnvelope>, &e, 24));
  // The nested message alone (22 bytes) passing its limit is enough.
  EXPECT_FALSE(write_record(message_info<ServerEnvelope>, &e, 21));
  // Ten empty headers take at least 20 bytes, a tag and a zero length each, so the envelope's own
  // tag and length push the total over the limit.
  ServerEnvelope many = with(TunnelHttpResponse{.headers = std::vector<TunnelHttpHeader>(10)});
  EXPECT_FALSE(write_record(message_info<ServerEnvelope>, &many, 20));
}

TEST(EnvelopeTest, KeyExchangeParams) {
  Bytes key(32, 0xAB);
  // Field 1 with length 0x20, the 32 key bytes, then version 1 as 10 01.
  Bytes enc = hex("0A 20");
  enc.insert(enc.end(), key.begin(), key.end());
  enc.push_back(0x10);
  enc.push_back(0x01);
  auto p = parse_key_exchange_params(enc);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->public_key, key);
  EXPECT_EQ(p->version, 1u);
  auto again = write_key_exchange_params(*p);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, enc);

  // An empty buffer is a valid message in which every field has its default.
  auto empty = parse_key_exchange_params({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, KeyExchangeParams{});

  // Field 3 is not known here; it is kept, and the version after it is still read.
  auto with_unknown = parse_key_exchange_params(hex("18 05 10 02"));
  ASSERT_TRUE(with_unknown);
  EXPECT_EQ(with_unknown->version, 2u);
  EXPECT_EQ(with_unknown->unknown_fields.size(), 1u);

  struct Bad {
    const char* bytes;
    DecodeErrorKind kind;
  };
  for (auto [bytes, kind] :
       {Bad{"10 80 80 80 80 10", DecodeErrorKind::Uint32OutOfRange}, Bad{"0A 05 01", DecodeErrorKind::UnexpectedEnd},
        Bad{"00", DecodeErrorKind::IncorrectTag}, Bad{"0C", DecodeErrorKind::UnexpectedWireType}}) {
    auto r = parse_key_exchange_params(hex(bytes));
    ASSERT_FALSE(r) << bytes;
    EXPECT_EQ(r.error().kind, kind) << bytes;
  }
}

}  // namespace
}  // namespace zvk_common::envelope
