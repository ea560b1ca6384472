/*
 * Tests the length-prefixed framing from both ends: encode_frame output is compared with literal
 * header bytes, then fed through a ReadBuffer to a FrameCodec and compared with the payloads. The
 * codec remembers between calls whether a header was already consumed, so a codec and its buffer
 * must stay paired for the whole of a stream. Several tests cut the stream at awkward places to
 * exercise that state; others cover the length limits, refusal without side effects, pass-through
 * mode and ownership of decoded frames.
 */
#include "libs/zvk_common/src/bytes_codec/frame_codec.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <numeric>

namespace zvk_common::bytes_codec {
namespace {

Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  // The cast wraps modulo 256, so the content repeats after 256 bytes; different seeds keep
  // payloads of one test distinguishable.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

Bytes encoded(const Bytes& payload) {
  Bytes out;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and needs a void function.
  EXPECT_TRUE(encode_frame(false, payload, out).has_value());
  return out;
}

ReadBuffer buffer_of(std::initializer_list<std::uint8_t> bytes) {
  ReadBuffer b;
  Bytes v(bytes);
  b.append(v);
  return b;
}

// Decodes every frame the buffer holds now.
std::vector<Bytes> drain(FrameCodec& codec, ReadBuffer& buffer) {
  std::vector<Bytes> frames;
  for (;;) {
    auto r = codec.decode_frame(buffer);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    // Stops on an error as well as on "nothing yet". An empty frame is an engaged optional holding
    // no bytes, so it is collected and the loop goes on.
    if (!r || !*r) return frames;
    frames.push_back(std::move(**r));
  }
}

TEST(FrameCodec, HeaderBytesByLength) {
  struct Case {
    std::size_t length;
    Bytes header;
  };
  // Lengths on both sides of each header size limit. For 300 the header value is 300 << 2 | 1 =
  // 1201 = 0x04B1, stored low byte first as B1 04.
  const Case cases[] = {
      {0, {0x00}},
      {1, {0x04}},
      {63, {0xFC}},
      {64, {0x01, 0x01}},
      {300, {0xB1, 0x04}},
      {16383, {0xFD, 0xFF}},
      {16384, {0x02, 0x00, 0x01}},
      {4194303, {0xFE, 0xFF, 0xFF}},
      {4194304, {0x03, 0x00, 0x00, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    Bytes payload = pattern(c.length, 3);
    Bytes out = encoded(payload);
    ASSERT_EQ(out.size(), c.header.size() + c.length);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.header.size())), c.header);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(c.header.size())));

    FrameCodec codec;
    ReadBuffer buffer;
    buffer.append(out);
    auto frames = drain(codec, buffer);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], payload);
    EXPECT_TRUE(buffer.empty());
  }
}

TEST(FrameCodec, EncodeAppendsBehindWhatIsBuffered) {
  Bytes out{0xAA};
  ASSERT_TRUE(encode_frame(false, Bytes{1, 2}, out).has_value());
  // 0x08 is 2 << 2 with low bits 0: a one-byte header for two payload bytes.
  EXPECT_EQ(out, (Bytes{0xAA, 0x08, 1, 2}));
}

// The longest lengths are tested without allocating a gigabyte: the payload of
// the overflow case lies in memory that may not be touched, so encode_frame
// must refuse it by its length alone.
TEST(FrameCodec, LargestLengthDecodesAndOneMoreOverflows) {
  FrameCodec codec;
  // Low bits 3 select a four-byte header, and 0xFFFFFFFF >> 2 is 0x3FFFFFFF, the largest length
  // the format can express.
  ReadBuffer buffer = buffer_of({0xFF, 0xFF, 0xFF, 0xFF});
  auto r = codec.decode_frame(buffer);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  ASSERT_TRUE(std::holds_alternative<AwaitingPayload>(codec.read_state()));
  EXPECT_EQ(std::get<AwaitingPayload>(codec.read_state()).length, MAX_FRAME_LENGTH);
  EXPECT_TRUE(buffer.empty());
  // At most READ_RESERVE_LIMIT is reserved for the announced gigabyte.
  EXPECT_GE(buffer.spare(), READ_RESERVE_LIMIT);
  // The buffer started at INITIAL_BUFFER_CAPACITY, so even that plus the full reserve stays under
  // this bound, whatever length the header announces.
  EXPECT_LT(buffer.capacity(), READ_RESERVE_LIMIT + INITIAL_BUFFER_CAPACITY + 1);

  std::size_t size = MAX_FRAME_LENGTH + 1;
  void* untouchable = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(untouchable, MAP_FAILED);
  Bytes out{0x01};
  auto e = encode_frame(false, std::span(static_cast<const std::uint8_t*>(untouchable), size), out);
  ::munmap(untouchable, size);
  // Asserted after the unmapping, so an early return here leaves no mapping behind.
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind, IoKind::InvalidInput);
  EXPECT_EQ(e.error().message, "Overflow");
  // The length check comes before anything is appended, so a refused payload leaves the write
  // buffer as it was.
  EXPECT_EQ(out, Bytes{0x01});
}

TEST(FrameCodec, NonShortestHeadersAreRead) {
  struct Case {
    Bytes stream;
    Bytes frame;
  };
  // The encoder picks the shortest header, but the decoder takes longer ones. In 05 00 2A the low
  // bits 01 mean two header bytes, and 0x0005 >> 2 gives a payload of one byte, 2A.
  const Case cases[] = {
      {{0x01, 0x00}, {}},
      {{0x02, 0x00, 0x00}, {}},
      {{0x03, 0x00, 0x00, 0x00}, {}},
      {{0x05, 0x00, 0x2A}, {0x2A}},
      {{0x07, 0x00, 0x00, 0x00, 0x2A}, {0x2A}},
  };
  for (const auto& c : cases) {
    FrameCodec codec;
    ReadBuffer buffer;
    buffer.append(c.stream);
    auto frames = drain(codec, buffer);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], c.frame);
    EXPECT_TRUE(buffer.empty());
  }
}

TEST(FrameCodec, PartialHeaderConsumesNothing) {
  FrameCodec codec;
  // Low bits 01 announce a two-byte header, and one byte is here. Decoding returns before
  // consuming it, so the next call can read the header from its start.
  ReadBuffer buffer = buffer_of({0x01});
  auto r = codec.decode_frame(buffer);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(buffer.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<AwaitingHeader>(codec.read_state()));

  // 64-byte frame: header 01 01.
  Bytes rest{0x01};
  Bytes payload = pattern(64);
  rest.insert(rest.end(), payload.begin(), payload.end());
  buffer.append(rest);
  auto frames = drain(codec, buffer);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], payload);
}

TEST(FrameCodec, HeaderIsConsumedOnceWhilePayloadArrives) {
  FrameCodec codec;
  ReadBuffer buffer = buffer_of({0x0C, 'a'});  // 3-byte payload, 1 of it here
  auto r = codec.decode_frame(buffer);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  ASSERT_TRUE(std::holds_alternative<AwaitingPayload>(codec.read_state()));
  EXPECT_EQ(std::get<AwaitingPayload>(codec.read_state()).length, 3u);
  // The header byte is gone and 'a' remains; the length now lives in the codec's state, not in the
  // buffer.
  EXPECT_EQ(buffer.size(), 1u);

  // 0x0C would announce a new 3-byte frame if read as a header again.
  buffer.append(Bytes{'b', 0x0C});
  auto frames = drain(codec, buffer);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], (Bytes{'a', 'b', 0x0C}));
  EXPECT_TRUE(std::holds_alternative<AwaitingHeader>(codec.read_state()));
}

TEST(FrameCodec, FramesComeOutInOrderThenNothing) {
  ReadBuffer buffer;
  // The empty frame sits in the middle, so a decoder that took it for "no more frames" would lose
  // the one behind it.
  for (const Bytes& p : {Bytes{1}, Bytes{}, Bytes{2, 3}}) buffer.append(encoded(p));
  FrameCodec codec;
  auto frames = drain(codec, buffer);
  EXPECT_EQ(frames, (std::vector<Bytes>{{1}, {}, {2, 3}}));
  auto again = codec.decode_frame(buffer);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

TEST(FrameCodec, EverySplitPointGivesTheSameFrames) {
  // Headers of one, two and three bytes all occur, so some splits fall inside a header and others
  // inside a payload.
  const std::vector<Bytes> payloads = {pattern(0), pattern(1, 1), pattern(63, 2), pattern(64, 3),
                                       pattern(300, 4), pattern(16384, 5)};
  Bytes stream;
  for (const auto& p : payloads) {
    Bytes e = encoded(p);
    stream.insert(stream.end(), e.begin(), e.end());
  }
  std::span<const std::uint8_t> all(stream);
  // Both ends are included: at 0 and at stream.size() one of the two appends is empty and must
  // change nothing.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    FrameCodec codec;
    ReadBuffer buffer(16);  // small, so growth and compaction take part
    buffer.append(all.first(split));
    // Whatever is incomplete at the split stays in buffer and codec, and the second drain has to
    // resume from there.
    auto frames = drain(codec, buffer);
    buffer.append(all.subspan(split));
    auto tail = drain(codec, buffer);
    frames.insert(frames.end(), tail.begin(), tail.end());
    ASSERT_EQ(frames, payloads) << "split at " << split;
    ASSERT_TRUE(buffer.empty());
  }
}

TEST(FrameCodec, ByteByByteGivesTheSameFrames) {
  const std::vector<Bytes> payloads = {pattern(5), pattern(0), pattern(70, 9), pattern(20000, 1)};
  // One codec and one buffer serve all the payloads, so state left wrong by one frame would spoil
  // the next.
  FrameCodec codec;
  ReadBuffer buffer;
  std::vector<Bytes> frames;
  for (const auto& p : payloads) {
    for (std::uint8_t byte : encoded(p)) {
      buffer.append(std::span(&byte, 1));
      // Draining after each byte makes the codec meet the longer headers half arrived, and the
      // 20000-byte payload at each stage of its growth.
      auto got = drain(codec, buffer);
      frames.insert(frames.end(), got.begin(), got.end());
    }
  }
  EXPECT_EQ(frames, payloads);
}

TEST(FrameCodec, FrameLimitIsInclusive) {
  // One-byte headers for 10 and 11 bytes, 0x28 and 0x2C, against a limit of 10.
  for (auto [header, accepted] : {std::pair{std::uint8_t{10 << 2}, true}, std::pair{std::uint8_t{11 << 2}, false}}) {
    FrameCodec codec(10, false);
    ReadBuffer buffer;
    Bytes stream{header};
    // Shifting the two length bits out gives the payload length back.
    Bytes payload = pattern(header >> 2);
    stream.insert(stream.end(), payload.begin(), payload.end());
    buffer.append(stream);
    auto r = codec.decode_frame(buffer);
    if (accepted) {
      ASSERT_TRUE(r.has_value());
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ(**r, payload);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, IoKind::InvalidData);
      EXPECT_EQ(r.error().message, "Too big packet");
      // The limit is checked before the header is consumed, so all 12 bytes remain and another
      // call would meet the same header and fail again.
      EXPECT_EQ(buffer.size(), stream.size());
      EXPECT_TRUE(std::holds_alternative<AwaitingHeader>(codec.read_state()));
    }
  }
}

TEST(FrameCodec, PassthroughHasNoHeaders) {
  Bytes out;
  ASSERT_TRUE(encode_frame(true, Bytes{1, 2, 3}, out).has_value());
  // With no header, an empty payload adds nothing to the stream and leaves no trace for the
  // reader.
  ASSERT_TRUE(encode_frame(true, Bytes{}, out).has_value());
  EXPECT_EQ(out, (Bytes{1, 2, 3}));

  FrameCodec codec(UINT64_MAX, true);
  ReadBuffer buffer;
  // An empty buffer must give nothing rather than an empty frame, or a loop such as drain would
  // never end.
  auto none = codec.decode_frame(buffer);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // With framing on, 0xFF would start a four-byte header. Here it is data, and both appends come
  // out as one frame because pass-through takes all that is buffered.
  buffer.append(Bytes{0xFF, 0x00});
  buffer.append(Bytes{0x07});
  auto r = codec.decode_frame(buffer);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(**r, (Bytes{0xFF, 0x00, 0x07}));
  EXPECT_TRUE(buffer.empty());
}

// A frame cut off the buffer must not alias bytes that arrive later, whether
// it left as a copy or as the buffer's own storage.
TEST(FrameCodec, FramesStayIntactWhenTheBufferIsReused) {
  FrameCodec codec;
  ReadBuffer buffer;
  Bytes big = pattern(50000, 11);
  Bytes stream = encoded(big);
  std::span<const std::uint8_t> all(stream);
  // These 100 bytes hold the three-byte header and 97 payload bytes. Decoding consumes the header
  // and moves the payload to the front of the storage, which lets the finished frame leave as the
  // storage itself.
  buffer.append(all.first(100));
  ASSERT_TRUE(drain(codec, buffer).empty());
  buffer.append(all.subspan(100));
  Bytes next = encoded(pattern(10, 99));
  buffer.append(next);
  // The big frame takes the storage with it and the 11 bytes behind it move to fresh storage; the
  // small frame then starts behind its header and is copied out.
  auto frames = drain(codec, buffer);
  ASSERT_EQ(frames.size(), 2u);
  // The buffer is empty again, so these bytes are written from the front of its storage, where the
  // small frame lay.
  buffer.append(encoded(pattern(40000, 5)));
  auto more = drain(codec, buffer);
  EXPECT_EQ(frames[0], big);
  EXPECT_EQ(frames[1], pattern(10, 99));
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0], pattern(40000, 5));
}

}  // namespace
}  // namespace zvk_common::bytes_codec
