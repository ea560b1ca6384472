#pragma once
// SCTP packets as data channels use them: the common header with its CRC-32c,
// the chunks and parameters, and the codecs of the chunks the association
// speaks. Decoders only read views into the packet; a length that runs past
// its container is an error.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/zvk_common/src/webrtc/stack/stun/byte_order.h"

namespace zvk_common::webrtc::stack::sctp {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kCommonHeaderSize = 12;
inline constexpr std::size_t kChunkHeaderSize = 4;
inline constexpr std::size_t kDataHeaderSize = 16;  // chunk header included

namespace chunk_type {
inline constexpr std::uint8_t Data = 0;
inline constexpr std::uint8_t Init = 1;
inline constexpr std::uint8_t InitAck = 2;
inline constexpr std::uint8_t Sack = 3;
inline constexpr std::uint8_t Heartbeat = 4;
inline constexpr std::uint8_t HeartbeatAck = 5;
inline constexpr std::uint8_t Abort = 6;
inline constexpr std::uint8_t Shutdown = 7;
inline constexpr std::uint8_t ShutdownAck = 8;
inline constexpr std::uint8_t Error = 9;
inline constexpr std::uint8_t CookieEcho = 10;
inline constexpr std::uint8_t CookieAck = 11;
inline constexpr std::uint8_t ShutdownComplete = 14;
inline constexpr std::uint8_t ReConfig = 130;
inline constexpr std::uint8_t ForwardTsn = 192;
}  // namespace chunk_type

namespace param_type {
inline constexpr std::uint16_t HeartbeatInfo = 1;
inline constexpr std::uint16_t StateCookie = 7;
inline constexpr std::uint16_t UnrecognizedParameter = 8;
inline constexpr std::uint16_t OutgoingSsnReset = 13;
inline constexpr std::uint16_t IncomingSsnReset = 14;
inline constexpr std::uint16_t SsnTsnReset = 15;
inline constexpr std::uint16_t ReconfigResponse = 16;
inline constexpr std::uint16_t AddOutgoingStreams = 17;
inline constexpr std::uint16_t AddIncomingStreams = 18;
inline constexpr std::uint16_t SupportedExtensions = 0x8008;
inline constexpr std::uint16_t ForwardTsnSupported = 0xC000;
}  // namespace param_type

namespace data_flag {
inline constexpr std::uint8_t End = 0x01;
inline constexpr std::uint8_t Begin = 0x02;
inline constexpr std::uint8_t Unordered = 0x04;
}  // namespace data_flag

namespace reconfig_result {
inline constexpr std::uint32_t SuccessNothingToDo = 0;
inline constexpr std::uint32_t SuccessPerformed = 1;
inline constexpr std::uint32_t Denied = 2;
inline constexpr std::uint32_t ErrorWrongSsn = 3;
inline constexpr std::uint32_t ErrorInProgress = 4;
inline constexpr std::uint32_t ErrorBadSequence = 5;
inline constexpr std::uint32_t InProgress = 6;
}  // namespace reconfig_result

// Serial-number arithmetic (RFC 1982) on TSNs and SSNs.
inline bool tsn_lt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
inline bool tsn_le(std::uint32_t a, std::uint32_t b) { return a == b || tsn_lt(a, b); }
inline bool ssn_lt(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b)) < 0;
}
inline bool ssn_le(std::uint16_t a, std::uint16_t b) { return a == b || ssn_lt(a, b); }

using stun::put_u16;
using stun::put_u32;
using stun::read_u16;
using stun::read_u32;

struct CommonHeader {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint32_t verification_tag = 0;
};

struct RawChunk {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  ByteView value;  // without the chunk header and the padding
};

struct RawParam {
  std::uint16_t type = 0;
  ByteView value;
  ByteView whole;  // header and value, without padding
};

struct ParsedPacket {
  CommonHeader header;
  std::vector<RawChunk> chunks;
};

// Checks the checksum and splits the chunks. nullopt: a bad checksum, a packet
// shorter than its header, or a chunk that runs past the packet.
std::optional<ParsedPacket> parse_packet(ByteView packet);

// Splits a parameter list (INIT, RE-CONFIG, HEARTBEAT). nullopt when a
// parameter runs past the list.
std::optional<std::vector<RawParam>> parse_params(ByteView bytes);

// A packet under construction; finish() writes the checksum.
class PacketBuilder {
 public:
  PacketBuilder(const CommonHeader& header);
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.size() == kCommonHeaderSize; }
  // Appends one chunk (header, value, padding).
  void add_chunk(std::uint8_t type, std::uint8_t flags, ByteView value);
  // Appends a DATA chunk without building its value apart.
  void add_data(std::uint8_t flags, std::uint32_t tsn, std::uint16_t stream, std::uint16_t ssn,
                std::uint32_t ppid, ByteView user_data);
  // Appends a chunk already encoded (header, value, padding).
  void add_raw(ByteView chunk) { bytes_.insert(bytes_.end(), chunk.begin(), chunk.end()); }
  Bytes finish() &&;

 private:
  Bytes bytes_;
};

// Writes the checksum of a packet built by hand (common header first).
void seal_packet(Bytes& packet);

inline std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t(3); }
// Wire size of a DATA chunk carrying n user-data bytes.
inline std::size_t data_chunk_size(std::size_t n) { return padded(kDataHeaderSize + n); }

void add_param(Bytes& out, std::uint16_t type, ByteView value);

struct DataChunk {
  std::uint8_t flags = 0;
  std::uint32_t tsn = 0;
  std::uint16_t stream = 0;
  std::uint16_t ssn = 0;
  std::uint32_t ppid = 0;
  ByteView user_data;
};
std::optional<DataChunk> decode_data(const RawChunk& c);

struct InitChunk {
  std::uint32_t initiate_tag = 0;
  std::uint32_t a_rwnd = 0;
  std::uint16_t outbound_streams = 0;
  std::uint16_t inbound_streams = 0;
  std::uint32_t initial_tsn = 0;
  bool reconfig = false;     // RE-CONFIG listed among the supported extensions
  bool forward_tsn = false;  // FORWARD-TSN supported
  std::optional<ByteView> cookie;  // INIT-ACK only
  std::vector<Bytes> unrecognized;  // parameters to report back (type's high bit 01 or 11)
};
std::optional<InitChunk> decode_init(const RawChunk& c);
Bytes encode_init(const InitChunk& init, ByteView cookie, const std::vector<Bytes>& unrecognized);

struct GapBlock {
  std::uint16_t start = 0;
  std::uint16_t end = 0;
};
struct SackChunk {
  std::uint32_t cumulative_tsn = 0;
  std::uint32_t a_rwnd = 0;
  std::vector<GapBlock> gaps;
  std::vector<std::uint32_t> duplicates;
};
std::optional<SackChunk> decode_sack(const RawChunk& c);
Bytes encode_sack(const SackChunk& sack);

struct ForwardTsnChunk {
  std::uint32_t new_cumulative_tsn = 0;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> streams;  // stream, ssn
};
std::optional<ForwardTsnChunk> decode_forward_tsn(const RawChunk& c);
Bytes encode_forward_tsn(const ForwardTsnChunk& f);

struct OutgoingResetRequest {
  std::uint32_t request_seq = 0;
  std::uint32_t response_seq = 0;
  std::uint32_t last_tsn = 0;
  std::vector<std::uint16_t> streams;
};
std::optional<OutgoingResetRequest> decode_outgoing_reset(ByteView value);
Bytes encode_outgoing_reset(const OutgoingResetRequest& r);  // the whole parameter

struct ReconfigResponse {
  std::uint32_t response_seq = 0;
  std::uint32_t result = 0;
};
std::optional<ReconfigResponse> decode_reconfig_response(ByteView value);
Bytes encode_reconfig_response(const ReconfigResponse& r);  // the whole parameter

// An error cause (type, value) as ABORT and ERROR carry it.
Bytes encode_cause(std::uint16_t code, ByteView value);

}  // namespace zvk_common::webrtc::stack::sctp
