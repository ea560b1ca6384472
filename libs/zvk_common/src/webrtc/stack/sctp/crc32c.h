#pragma once
// CRC-32c (Castagnoli), the SCTP packet checksum.

#include <cstdint>
#include <span>

namespace zvk_common::webrtc::stack::sctp {

// `previous` chains calls: crc32c(b, crc32c(a)) is the CRC of a then b.
std::uint32_t crc32c(std::span<const std::uint8_t> bytes, std::uint32_t previous = 0);

}  // namespace zvk_common::webrtc::stack::sctp
