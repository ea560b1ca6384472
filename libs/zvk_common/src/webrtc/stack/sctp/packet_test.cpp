/*
 * Checks the checksum and the chunk codecs on bytes in memory, with no association behind them.
 * The packet tests encode known values, decode them again and compare the fields; some then damage
 * the bytes and expect the decoder to refuse them. Decoded chunks are views into the encoded
 * vectors, so those vectors have to stay alive while the results are read.
 */
#include "libs/zvk_common/src/webrtc/stack/sctp/packet.h"

#include <gtest/gtest.h>

#include <string_view>

#include "libs/zvk_common/src/webrtc/stack/sctp/crc32c.h"

namespace zvk_common::webrtc::stack::sctp {
namespace {

ByteView text(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

TEST(Crc32c, KnownValues) {
  EXPECT_EQ(crc32c(text("123456789")), 0xE3069283u);
  EXPECT_EQ(crc32c(text("")), 0u);
  Bytes zeros(32, 0);
  EXPECT_EQ(crc32c(zeros), 0x8A9136AAu);  // RFC 3720 B.4
  Bytes ones(32, 0xFF);
  EXPECT_EQ(crc32c(ones), 0x62A8AB43u);
  // Chained calls give the CRC of the whole.
  EXPECT_EQ(crc32c(text("56789"), crc32c(text("1234"))), 0xE3069283u);
}

TEST(Packet, RoundTripAndDamage) {
  PacketBuilder b(CommonHeader{5000, 5001, 0xA1B2C3D4});
  // Five bytes of user data give a chunk length of 21, padded to 24; with the 12-byte common
  // header and the 4-byte COOKIE-ACK the packet comes to 40 bytes.
  b.add_data(data_flag::Begin | data_flag::End, 77, 3, 9, 51, text("hello"));
  b.add_chunk(chunk_type::CookieAck, 0, {});
  Bytes p = std::move(b).finish();
  ASSERT_EQ(p.size() % 4, 0u);
  auto parsed = parse_packet(p);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header.source_port, 5000);
  EXPECT_EQ(parsed->header.destination_port, 5001);
  EXPECT_EQ(parsed->header.verification_tag, 0xA1B2C3D4u);
  ASSERT_EQ(parsed->chunks.size(), 2u);
  auto d = decode_data(parsed->chunks[0]);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->tsn, 77u);
  EXPECT_EQ(d->stream, 3);
  EXPECT_EQ(d->ssn, 9);
  EXPECT_EQ(d->ppid, 51u);
  EXPECT_EQ(std::string(d->user_data.begin(), d->user_data.end()), "hello");
  EXPECT_EQ(parsed->chunks[1].type, chunk_type::CookieAck);

  Bytes flipped = p;
  // Byte 20 is the high byte of the stream id (12 + 4 + 4 for the TSN), where any value is well
  // formed, so only the checksum can reveal the change.
  flipped[20] ^= 1;
  EXPECT_FALSE(parse_packet(flipped)) << "bad checksum";
  EXPECT_FALSE(parse_packet(ByteView(p).first(11))) << "short header";

  // A chunk whose length runs past the packet drops the whole packet.
  Bytes long_chunk = p;
  // Byte 14 is the high byte of the first chunk's length: 0x0015 becomes 0x4015, or 16405 bytes in
  // a packet of 40. Sealing again lets parsing get past the checksum to the length check.
  long_chunk[14] = 0x40;
  seal_packet(long_chunk);
  EXPECT_FALSE(parse_packet(long_chunk));
}

TEST(Packet, SackAndForwardTsnRoundTrip) {
  SackChunk s{100, 65536, {{2, 3}, {5, 9}}, {98, 99}};
  Bytes v = encode_sack(s);
  auto back = decode_sack(RawChunk{chunk_type::Sack, 0, v});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cumulative_tsn, 100u);
  EXPECT_EQ(back->a_rwnd, 65536u);
  ASSERT_EQ(back->gaps.size(), 2u);
  EXPECT_EQ(back->gaps[1].start, 5);
  EXPECT_EQ(back->gaps[1].end, 9);
  EXPECT_EQ(back->duplicates, (std::vector<std::uint32_t>{98, 99}));
  // Cuts off the last duplicate TSN: 28 bytes become 24, while the counts still promise two gaps
  // and two duplicates.
  v.resize(v.size() - 4);
  EXPECT_FALSE(decode_sack(RawChunk{chunk_type::Sack, 0, v})) << "counts beyond the chunk";

  ForwardTsnChunk f{500, {{1, 4}, {7, 0}}};
  Bytes fv = encode_forward_tsn(f);
  auto fb = decode_forward_tsn(RawChunk{chunk_type::ForwardTsn, 0, fv});
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->new_cumulative_tsn, 500u);
  EXPECT_EQ(fb->streams, f.streams);
}

TEST(Packet, InitParametersByTheirHighBits) {
  InitChunk init{0x1234, 131072, 10, 20, 999};
  // init leaves reconfig and forward_tsn false, yet both read back true below: encode_init
  // announces the extensions whatever the struct says.
  Bytes v = encode_init(init, {}, {});
  // Unknown parameters: 0x8123 (skip), 0xC123 (skip and report), 0x4123 (stop and report).
  const std::uint8_t extra[] = {0x81, 0x23, 0, 4, 0xC1, 0x23, 0, 5, 7, 0, 0, 0, 0x41, 0x23, 0, 4,
                                0x00, 0x07, 0, 8, 1, 2, 3, 4};
  v.insert(v.end(), std::begin(extra), std::end(extra));
  auto d = decode_init(RawChunk{chunk_type::InitAck, 0, v});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->initiate_tag, 0x1234u);
  EXPECT_EQ(d->a_rwnd, 131072u);
  EXPECT_EQ(d->outbound_streams, 10);
  EXPECT_EQ(d->inbound_streams, 20);
  EXPECT_EQ(d->initial_tsn, 999u);
  EXPECT_TRUE(d->reconfig);
  EXPECT_TRUE(d->forward_tsn);
  EXPECT_EQ(d->unrecognized.size(), 2u);
  EXPECT_FALSE(d->cookie) << "parameters after a stop are not read";
}

}  // namespace
}  // namespace zvk_common::webrtc::stack::sctp
