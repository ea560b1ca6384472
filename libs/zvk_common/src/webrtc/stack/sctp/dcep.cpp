/*
 * Converts between channel parameters and the DCEP OPEN and ACK messages. Sending goes from params
 * through DcepOpen::from() to the encoder, and receiving goes through the decoder, which checks
 * everything, to params().
 */
#include "libs/zvk_common/src/webrtc/stack/sctp/dcep.h"

#include <string_view>

#include "libs/zvk_common/src/base/utf8.h"
#include "libs/zvk_common/src/webrtc/stack/sctp/packet.h"

namespace zvk_common::webrtc::stack::sctp {

// The top bit of the type means unordered and the low seven bits say what the reliability value
// limits. Type 0x81 with value 3 gives an unordered channel with at most 3 retransmissions.
ChannelParams DcepOpen::params() const {
  ChannelParams p;
  p.label = label;
  p.protocol = protocol;
  p.priority = priority;
  auto t = static_cast<std::uint8_t>(type);
  p.ordered = !(t & 0x80);
  if ((t & 0x7F) == 0x01) p.max_retransmits = reliability;
  if ((t & 0x7F) == 0x02) p.max_packet_lifetime_ms = reliability;
  return p;
}

DcepOpen DcepOpen::from(const ChannelParams& p) {
  DcepOpen o;
  std::uint8_t t = 0x00;
  // The type can express one limit only, so retransmits win if both are set.
  if (p.max_retransmits) {
    t = 0x01;
    o.reliability = *p.max_retransmits;
  } else if (p.max_packet_lifetime_ms) {
    t = 0x02;
    o.reliability = *p.max_packet_lifetime_ms;
  }
  if (!p.ordered) t |= 0x80;
  o.type = static_cast<ChannelType>(t);
  o.priority = p.priority;
  o.label = p.label;
  o.protocol = p.protocol;
  return o;
}

Result<DcepOpen> decode_dcep_open(std::span<const std::uint8_t> m) {
  auto bad = [](std::string_view why) { return fail("malformed DCEP OPEN: " + std::string(why)); };
  if (m.size() < 12) return bad("shorter than its header");
  if (m[0] != kDcepOpen) return bad("not an OPEN");
  std::uint8_t t = m[1];
  switch (t) {
    case 0x00: case 0x80: case 0x01: case 0x81: case 0x02: case 0x82: break;
    default: return bad("unknown channel type " + std::to_string(t));
  }
  DcepOpen o;
  o.type = static_cast<ChannelType>(t);
  o.priority = read_u16(m.data() + 2);
  o.reliability = read_u32(m.data() + 4);
  std::size_t label_len = read_u16(m.data() + 8);
  std::size_t protocol_len = read_u16(m.data() + 10);
  // Checked before the strings are cut out, so both lie within the message. Trailing bytes are
  // refused as well as missing ones. The sum is at most 12 + 2 * 65535 and cannot overflow.
  if (12 + label_len + protocol_len != m.size()) return bad("lengths do not match the message");
  o.label.assign(m.begin() + 12, m.begin() + 12 + std::ptrdiff_t(label_len));
  o.protocol.assign(m.begin() + 12 + std::ptrdiff_t(label_len), m.end());
  if (!is_valid_utf8(o.label)) return bad("label is not UTF-8");
  if (!is_valid_utf8(o.protocol)) return bad("protocol is not UTF-8");
  if ((t & 0x7F) == 0x00 && o.reliability != 0) {
    // A reliable channel carries no reliability value; RFC 8832 says to
    // ignore it, so it is dropped rather than refused.
    o.reliability = 0;
  }
  return o;
}

// Lengths are narrowed to 16 bits, so the caller must keep both strings within 65535 bytes, as
// ChannelSet::open() does.
std::vector<std::uint8_t> encode_dcep_open(const DcepOpen& o) {
  std::vector<std::uint8_t> m;
  m.reserve(12 + o.label.size() + o.protocol.size());
  m.push_back(kDcepOpen);
  m.push_back(static_cast<std::uint8_t>(o.type));
  put_u16(m, o.priority);
  put_u32(m, o.reliability);
  put_u16(m, std::uint16_t(o.label.size()));
  put_u16(m, std::uint16_t(o.protocol.size()));
  m.insert(m.end(), o.label.begin(), o.label.end());
  m.insert(m.end(), o.protocol.begin(), o.protocol.end());
  return m;
}

std::vector<std::uint8_t> encode_dcep_ack() { return {kDcepAck}; }

}  // namespace zvk_common::webrtc::stack::sctp
