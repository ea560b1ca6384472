/*
 * Builds OPEN messages byte by byte, without help from the encoder, and holds decoder and encoder
 * to them. One test takes each of the six channel types from wire bytes through decode_dcep_open
 * and params(), then back through encode_dcep_open, once directly and once by way of
 * DcepOpen::from, and expects the same bytes both times. The other feeds in malformed messages and
 * compares the exact error text.
 */
#include "libs/zvk_common/src/webrtc/stack/sctp/dcep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

namespace zvk_common::webrtc::stack::sctp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Both length fields are taken from the strings, so a caller that wants a mismatch has to patch
// the returned bytes.
Bytes open_bytes(std::uint8_t type, std::uint16_t prio, std::uint32_t rel, const std::string& label,
                 const std::string& proto) {
  const std::uint8_t head[] = {0x03, type, std::uint8_t(prio >> 8), std::uint8_t(prio), std::uint8_t(rel >> 24),
                               std::uint8_t(rel >> 16), std::uint8_t(rel >> 8), std::uint8_t(rel),
                               std::uint8_t(label.size() >> 8), std::uint8_t(label.size()),
                               std::uint8_t(proto.size() >> 8), std::uint8_t(proto.size())};
  // Sized once and filled: g++ 12 at -O3 misjudges inserts behind a braced list.
  Bytes b(sizeof head + label.size() + proto.size());
  auto at = std::copy(std::begin(head), std::end(head), b.begin());
  at = std::copy(label.begin(), label.end(), at);
  std::copy(proto.begin(), proto.end(), at);
  return b;
}

TEST(Dcep, SixChannelTypesDecodeAndReEncode) {
  struct Case {
    std::uint8_t type;
    std::uint32_t reliability;
    std::string label, protocol;
    bool ordered;
    std::optional<std::uint32_t> rexmit, lifetime;
  } cases[] = {
      {0x00, 0, "bootstrap", "", true, {}, {}},
      {0x80, 0, "unordered", "chat", false, {}, {}},
      {0x01, 5, "rexmit", "x", true, 5, {}},
      {0x81, 0, "", "", false, 0, {}},
      {0x02, 1500, "timed", "proto/v1", true, {}, 1500},
      {0x82, 0xFFFFFFFF, "\xc3\xa9t\xc3\xa9", "", false, {}, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    // Priority 256 is 0x0100: its two bytes differ, so a swapped byte order would show.
    Bytes wire = open_bytes(c.type, 256, c.reliability, c.label, c.protocol);
    auto o = decode_dcep_open(wire);
    ASSERT_TRUE(o) << int(c.type) << " " << o.error().message;
    ChannelParams p = o->params();
    EXPECT_EQ(p.label, c.label);
    EXPECT_EQ(p.protocol, c.protocol);
    EXPECT_EQ(p.ordered, c.ordered);
    // The 0x81 row has a limit of 0, which must come back as an optional holding 0, not as an
    // empty one.
    EXPECT_EQ(p.max_retransmits, c.rexmit);
    EXPECT_EQ(p.max_packet_lifetime_ms, c.lifetime);
    EXPECT_EQ(p.priority, 256);
    EXPECT_EQ(encode_dcep_open(*o), wire);
    // ChannelParams holds neither the raw type nor the reliability value, so from() has to derive
    // both from the ordered flag and the two limits.
    EXPECT_EQ(encode_dcep_open(DcepOpen::from(p)), wire) << int(c.type);
  }
}

TEST(Dcep, MalformedOpensFailWithTheReason) {
  Bytes good = open_bytes(0x00, 0, 0, "ab", "c");
  Bytes long_label = good;
  // Byte 9 is the low byte of the label length: it now claims 9 bytes where the label has 2.
  long_label[9] = 9;
  Bytes trailing = good;
  trailing.push_back(0);
  struct Case {
    Bytes bytes;
    const char* text;
  } cases[] = {
      {Bytes(good.begin(), good.begin() + 11), "malformed DCEP OPEN: shorter than its header"},
      {open_bytes(0x03, 0, 0, "", ""), "malformed DCEP OPEN: unknown channel type 3"},
      {long_label, "malformed DCEP OPEN: lengths do not match the message"},
      {trailing, "malformed DCEP OPEN: lengths do not match the message"},
      {open_bytes(0x00, 0, 0, "\xff", ""), "malformed DCEP OPEN: label is not UTF-8"},
      {open_bytes(0x00, 0, 0, "", "\xc3"), "malformed DCEP OPEN: protocol is not UTF-8"},
      {Bytes{0x02}, "malformed DCEP OPEN: shorter than its header"},
  };
  for (const Case& c : cases) {
    auto o = decode_dcep_open(c.bytes);
    ASSERT_FALSE(o) << c.text;
    EXPECT_EQ(o.error().message, c.text);
  }
  EXPECT_EQ(encode_dcep_ack(), Bytes{0x02});
}

}  // namespace
}  // namespace zvk_common::webrtc::stack::sctp
