/*
 * Turns SCTP packets into chunks and chunk values, and back. Received bytes go through
 * parse_packet, which checks the CRC32c and splits the chunks, and then through the decode
 * function for the chunk type. Outgoing values come from the encode functions, are added to a
 * PacketBuilder and get their checksum in finish(). Parsed chunks and parameters are views into
 * the received buffer, so it must outlive them.
 */
#include "libs/zvk_common/src/webrtc/stack/sctp/packet.h"

#include "libs/zvk_common/src/webrtc/stack/sctp/crc32c.h"

namespace zvk_common::webrtc::stack::sctp {

namespace {

// Counts from the start of the buffer, not of the chunk or parameter. That works only if each one
// begins on a multiple of 4, which the 12-byte packet header and the 16 fixed bytes of an INIT
// preserve.
void pad(Bytes& b) {
  while (b.size() % 4) b.push_back(0);
}

std::uint32_t stored_checksum(ByteView p) {
  // The CRC goes on the wire least significant byte first.
  return std::uint32_t(p[8]) | std::uint32_t(p[9]) << 8 | std::uint32_t(p[10]) << 16 |
         std::uint32_t(p[11]) << 24;
}

}  // namespace

// One malformed chunk rejects the whole packet, including the chunks before it. A bare header with
// a good checksum gives an empty chunk list. The verification tag is returned, not checked.
std::optional<ParsedPacket> parse_packet(ByteView packet) {
  if (packet.size() < kCommonHeaderSize) return std::nullopt;
  std::uint32_t want = stored_checksum(packet);
  // Checksum over the packet with the checksum field as zero, without a copy.
  static constexpr std::uint8_t kZero[4] = {0, 0, 0, 0};
  std::uint32_t c = crc32c(packet.first(8));
  c = crc32c(kZero, c);
  c = crc32c(packet.subspan(kCommonHeaderSize), c);
  if (c != want) return std::nullopt;

  ParsedPacket out;
  out.header.source_port = read_u16(packet.data());
  out.header.destination_port = read_u16(packet.data() + 2);
  out.header.verification_tag = read_u32(packet.data() + 4);
  std::size_t off = kCommonHeaderSize;
  while (off < packet.size()) {
    if (packet.size() - off < kChunkHeaderSize) return std::nullopt;
    const std::uint8_t* p = packet.data() + off;
    std::uint16_t len = read_u16(p + 2);
    // A length of 0 would keep the loop on the same spot forever, and one beyond the remaining
    // bytes would read past the packet.
    if (len < kChunkHeaderSize || len > packet.size() - off) return std::nullopt;
    out.chunks.push_back(RawChunk{p[0], p[1], ByteView(p + kChunkHeaderSize, len - kChunkHeaderSize)});
    // The length leaves out the padding: a chunk of 13 bytes takes up 16. If the last chunk comes
    // without its padding, off ends up past the end and the loop stops normally.
    off += padded(len);
  }
  return out;
}

// Walks the list as parse_packet walks chunks, and a bad length rejects all of it. Each entry also
// keeps its bytes with the header, which decode_init needs to report an unknown parameter.
std::optional<std::vector<RawParam>> parse_params(ByteView bytes) {
  std::vector<RawParam> out;
  std::size_t off = 0;
  while (off < bytes.size()) {
    if (bytes.size() - off < 4) return std::nullopt;
    const std::uint8_t* p = bytes.data() + off;
    std::uint16_t len = read_u16(p + 2);
    if (len < 4 || len > bytes.size() - off) return std::nullopt;
    out.push_back(RawParam{read_u16(p), ByteView(p + 4, len - 4), ByteView(p, len)});
    off += padded(len);
  }
  return out;
}

PacketBuilder::PacketBuilder(const CommonHeader& h) {
  bytes_.reserve(1200);
  put_u16(bytes_, h.source_port);
  put_u16(bytes_, h.destination_port);
  put_u32(bytes_, h.verification_tag);
  // Room for the checksum, which seal_packet fills in once all chunks are there.
  put_u32(bytes_, 0);
}

// The length covers header and value but not the padding. It has 16 bits, so a value may have at
// most 65531 bytes.
void PacketBuilder::add_chunk(std::uint8_t type, std::uint8_t flags, ByteView value) {
  bytes_.push_back(type);
  bytes_.push_back(flags);
  put_u16(bytes_, std::uint16_t(kChunkHeaderSize + value.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  pad(bytes_);
}

void PacketBuilder::add_data(std::uint8_t flags, std::uint32_t tsn, std::uint16_t stream, std::uint16_t ssn,
                             std::uint32_t ppid, ByteView user_data) {
  bytes_.push_back(chunk_type::Data);
  bytes_.push_back(flags);
  put_u16(bytes_, std::uint16_t(kDataHeaderSize + user_data.size()));
  put_u32(bytes_, tsn);
  put_u16(bytes_, stream);
  put_u16(bytes_, ssn);
  put_u32(bytes_, ppid);
  bytes_.insert(bytes_.end(), user_data.begin(), user_data.end());
  pad(bytes_);
}

// The field has to be zero while the CRC is computed, matching what parse_packet does. Clearing it
// first also lets an already sealed packet be changed and sealed again. The buffer must hold at
// least the 12-byte header.
void seal_packet(Bytes& b) {
  b[8] = b[9] = b[10] = b[11] = 0;
  std::uint32_t c = crc32c(b);
  b[8] = std::uint8_t(c);
  b[9] = std::uint8_t(c >> 8);
  b[10] = std::uint8_t(c >> 16);
  b[11] = std::uint8_t(c >> 24);
}

// Moves the buffer out, hence callable only on an rvalue: the builder is spent afterwards.
Bytes PacketBuilder::finish() && {
  seal_packet(bytes_);
  return std::move(bytes_);
}

void add_param(Bytes& out, std::uint16_t type, ByteView value) {
  put_u16(out, type);
  put_u16(out, std::uint16_t(4 + value.size()));
  out.insert(out.end(), value.begin(), value.end());
  pad(out);
}

// A value of exactly 12 bytes passes and gives empty user data; rejecting that is up to the
// caller.
std::optional<DataChunk> decode_data(const RawChunk& c) {
  if (c.value.size() < kDataHeaderSize - kChunkHeaderSize) return std::nullopt;
  const std::uint8_t* p = c.value.data();
  DataChunk d;
  d.flags = c.flags;
  d.tsn = read_u32(p);
  d.stream = read_u16(p + 4);
  d.ssn = read_u16(p + 6);
  d.ppid = read_u32(p + 8);
  d.user_data = c.value.subspan(12);
  return d;
}

// Only the layout is checked: a zero tag or zero stream count is returned as it stands.
std::optional<InitChunk> decode_init(const RawChunk& c) {
  if (c.value.size() < 16) return std::nullopt;
  const std::uint8_t* p = c.value.data();
  InitChunk init;
  init.initiate_tag = read_u32(p);
  init.a_rwnd = read_u32(p + 4);
  init.outbound_streams = read_u16(p + 8);
  init.inbound_streams = read_u16(p + 10);
  init.initial_tsn = read_u32(p + 12);
  auto params = parse_params(c.value.subspan(16));
  if (!params) return std::nullopt;
  for (const RawParam& prm : *params) {
    switch (prm.type) {
      case param_type::StateCookie:
        init.cookie = prm.value;
        break;
      case param_type::SupportedExtensions:
        for (std::uint8_t t : prm.value) {
          if (t == chunk_type::ReConfig) init.reconfig = true;
          if (t == chunk_type::ForwardTsn) init.forward_tsn = true;
        }
        break;
      case param_type::ForwardTsnSupported:
        init.forward_tsn = true;
        break;
      default: {
        // Known but unused parameters (addresses, ECN, cookie preservative,
        // host name, random and HMAC lists) are skipped; unknown ones follow
        // the two high bits of their type.
        static constexpr std::uint16_t kKnown[] = {5, 6, 9, 11, 12, 0x8000, 0x8001, 0x8002, 0x8003, 0x8004};
        bool known = false;
        for (std::uint16_t k : kKnown) known = known || k == prm.type;
        if (known) break;
        // Bit 0 asks for a report, bit 1 for reading on. Type 0xC010 gives 3 (report, go on),
        // 0x8010 gives 2 (skip silently), 0x4010 gives 1 (report, stop) and 0x0010 gives 0 (stop
        // silently).
        std::uint16_t action = prm.type >> 14;
        if (action & 1) init.unrecognized.emplace_back(prm.whole.begin(), prm.whole.end());
        if (!(action & 2)) return init;  // stop reading further parameters
        break;
      }
    }
  }
  return init;
}

// An empty cookie is left out. Each unrecognized entry is a complete parameter with its own
// header, wrapped in another one.
Bytes encode_init(const InitChunk& init, ByteView cookie, const std::vector<Bytes>& unrecognized) {
  Bytes v;
  put_u32(v, init.initiate_tag);
  put_u32(v, init.a_rwnd);
  put_u16(v, init.outbound_streams);
  put_u16(v, init.inbound_streams);
  put_u32(v, init.initial_tsn);
  static constexpr std::uint8_t kExtensions[] = {chunk_type::ReConfig, chunk_type::ForwardTsn};
  add_param(v, param_type::SupportedExtensions, kExtensions);
  add_param(v, param_type::ForwardTsnSupported, {});
  if (!cookie.empty()) add_param(v, param_type::StateCookie, cookie);
  for (const Bytes& u : unrecognized) add_param(v, param_type::UnrecognizedParameter, u);
  return v;
}

std::optional<SackChunk> decode_sack(const RawChunk& c) {
  if (c.value.size() < 12) return std::nullopt;
  const std::uint8_t* p = c.value.data();
  SackChunk s;
  s.cumulative_tsn = read_u32(p);
  s.a_rwnd = read_u32(p + 4);
  std::size_t gaps = read_u16(p + 8);
  std::size_t dups = read_u16(p + 10);
  // Checked before the reserves, so counts that the chunk does not back up allocate nothing. Bytes
  // after the two lists are ignored.
  if (c.value.size() < 12 + gaps * 4 + dups * 4) return std::nullopt;
  p += 12;
  s.gaps.reserve(gaps);
  // Gap bounds are offsets from the cumulative TSN: with 100 there, a block of 2 to 3 means TSNs
  // 102 and 103.
  for (std::size_t i = 0; i < gaps; ++i, p += 4) s.gaps.push_back(GapBlock{read_u16(p), read_u16(p + 2)});
  s.duplicates.reserve(dups);
  for (std::size_t i = 0; i < dups; ++i, p += 4) s.duplicates.push_back(read_u32(p));
  return s;
}

Bytes encode_sack(const SackChunk& s) {
  Bytes v;
  v.reserve(12 + 4 * (s.gaps.size() + s.duplicates.size()));
  put_u32(v, s.cumulative_tsn);
  put_u32(v, s.a_rwnd);
  put_u16(v, std::uint16_t(s.gaps.size()));
  put_u16(v, std::uint16_t(s.duplicates.size()));
  for (const GapBlock& g : s.gaps) {
    put_u16(v, g.start);
    put_u16(v, g.end);
  }
  for (std::uint32_t d : s.duplicates) put_u32(v, d);
  return v;
}

// Four bytes alone are valid and give an empty stream list.
std::optional<ForwardTsnChunk> decode_forward_tsn(const RawChunk& c) {
  if (c.value.size() < 4 || (c.value.size() - 4) % 4) return std::nullopt;
  ForwardTsnChunk f;
  f.new_cumulative_tsn = read_u32(c.value.data());
  for (std::size_t off = 4; off < c.value.size(); off += 4)
    f.streams.emplace_back(read_u16(c.value.data() + off), read_u16(c.value.data() + off + 2));
  return f;
}

Bytes encode_forward_tsn(const ForwardTsnChunk& f) {
  Bytes v;
  put_u32(v, f.new_cumulative_tsn);
  for (auto [stream, ssn] : f.streams) {
    put_u16(v, stream);
    put_u16(v, ssn);
  }
  return v;
}

// Expects the value without padding: one stream makes 14 bytes. Twelve bytes give an empty list,
// which in RFC 6525 stands for all streams.
std::optional<OutgoingResetRequest> decode_outgoing_reset(ByteView value) {
  if (value.size() < 12 || value.size() % 2) return std::nullopt;
  OutgoingResetRequest r;
  r.request_seq = read_u32(value.data());
  r.response_seq = read_u32(value.data() + 4);
  r.last_tsn = read_u32(value.data() + 8);
  for (std::size_t off = 12; off < value.size(); off += 2) r.streams.push_back(read_u16(value.data() + off));
  return r;
}

Bytes encode_outgoing_reset(const OutgoingResetRequest& r) {
  Bytes v;
  put_u32(v, r.request_seq);
  put_u32(v, r.response_seq);
  put_u32(v, r.last_tsn);
  for (std::uint16_t s : r.streams) put_u16(v, s);
  Bytes out;
  add_param(out, param_type::OutgoingSsnReset, v);
  return out;
}

// Bytes after the first eight are ignored, so a response with the optional TSN fields is accepted
// too.
std::optional<ReconfigResponse> decode_reconfig_response(ByteView value) {
  if (value.size() < 8) return std::nullopt;
  return ReconfigResponse{read_u32(value.data()), read_u32(value.data() + 4)};
}

Bytes encode_reconfig_response(const ReconfigResponse& r) {
  Bytes v;
  put_u32(v, r.response_seq);
  put_u32(v, r.result);
  Bytes out;
  add_param(out, param_type::ReconfigResponse, v);
  return out;
}

// An error cause has the same layout as a parameter, with the cause code in place of the type.
Bytes encode_cause(std::uint16_t code, ByteView value) {
  Bytes out;
  add_param(out, code, value);
  return out;
}

}  // namespace zvk_common::webrtc::stack::sctp
