#pragma once
// The data-channel establishment protocol (RFC 8832): DATA_CHANNEL_OPEN with
// its six channel types and DATA_CHANNEL_ACK, carried with PPID 50.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/zvk_common/src/base/error.h"

namespace zvk_common::webrtc::stack::sctp {

namespace ppid {
inline constexpr std::uint32_t Dcep = 50;
inline constexpr std::uint32_t String = 51;
inline constexpr std::uint32_t BinaryPartial = 52;  // deprecated
inline constexpr std::uint32_t Binary = 53;
inline constexpr std::uint32_t StringPartial = 54;  // deprecated
inline constexpr std::uint32_t StringEmpty = 56;
inline constexpr std::uint32_t BinaryEmpty = 57;
}  // namespace ppid

inline constexpr std::uint8_t kDcepOpen = 0x03;
inline constexpr std::uint8_t kDcepAck = 0x02;

enum class ChannelType : std::uint8_t {
  Reliable = 0x00,
  ReliableUnordered = 0x80,
  PartialReliableRexmit = 0x01,
  PartialReliableRexmitUnordered = 0x81,
  PartialReliableTimed = 0x02,
  PartialReliableTimedUnordered = 0x82,
};

// What a channel is, as an OPEN carries it.
struct ChannelParams {
  std::string label;
  std::string protocol;
  bool ordered = true;
  std::optional<std::uint32_t> max_retransmits;
  std::optional<std::uint32_t> max_packet_lifetime_ms;
  std::uint16_t priority = 0;
  bool operator==(const ChannelParams&) const = default;
};

struct DcepOpen {
  ChannelType type = ChannelType::Reliable;
  std::uint16_t priority = 0;
  std::uint32_t reliability = 0;
  std::string label;
  std::string protocol;

  ChannelParams params() const;
  // The OPEN for a channel; a retransmission limit wins over a lifetime.
  static DcepOpen from(const ChannelParams& p);
};

// "malformed DCEP OPEN: <why>" on a short message, an unknown channel type,
// lengths that do not match the message, or a label or protocol that is not
// UTF-8.
Result<DcepOpen> decode_dcep_open(std::span<const std::uint8_t> message);
std::vector<std::uint8_t> encode_dcep_open(const DcepOpen& open);
std::vector<std::uint8_t> encode_dcep_ack();

}  // namespace zvk_common::webrtc::stack::sctp
