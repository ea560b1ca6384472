// Decoding into the caller's buffer: the same frames as decode_frame, and no
// allocation per frame once the caller's buffer is large enough. Counts every
// allocation of this test program through its own operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <new>

#include "libs/zvk_common/src/bytes_codec/frame_codec.h"
#include "libs/zvk_common/src/bytes_codec/framed.h"

namespace {
std::atomic<long> g_allocations{0};

// Out of line, so that the compiler does not pair an inlined free with new.
[[gnu::noinline]] void* counted_alloc(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void counted_free(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace zvk_common::bytes_codec {
namespace {

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
  return b;
}

Bytes framed(std::initializer_list<std::size_t> sizes) {
  Bytes out;
  std::uint8_t seed = 1;
  for (std::size_t n : sizes) EXPECT_TRUE(encode_frame(false, pattern(n, seed++), out));
  return out;
}

// Feeds `stream` to a codec in pieces of `step` bytes and collects frames,
// one way or the other.
std::vector<Bytes> collect(const Bytes& stream, std::size_t step, bool into, FrameCodec codec = {}) {
  ReadBuffer buffer;
  Bytes reused;
  std::vector<Bytes> frames;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t n = std::min(step, stream.size() - at);
    buffer.append(std::span(stream).subspan(at, n));
    at += n;
    for (;;) {
      if (into) {
        auto got = codec.decode_frame_into(buffer, reused);
        EXPECT_TRUE(got) << got.error().message;
        if (!got || !*got) break;
        frames.push_back(reused);
      } else {
        auto got = codec.decode_frame(buffer);
        EXPECT_TRUE(got) << got.error().message;
        if (!got || !*got) break;
        frames.push_back(std::move(**got));
      }
    }
  }
  return frames;
}

TEST(FrameDecodeInto, GivesTheSameFramesAsDecodeFrame) {
  const Bytes stream = framed({0, 1, 63, 64, 300, 16384, 100000, 2, 300000, 5});
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1024}, std::size_t{65536}, stream.size()}) {
    SCOPED_TRACE(step);
    const auto want = collect(stream, step, false);
    ASSERT_EQ(want.size(), 10u);
    EXPECT_EQ(collect(stream, step, true), want);
  }
  // Non-shortest headers, and pass-through mode.
  const Bytes odd = {0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x05, 0x00, 0x2A};
  EXPECT_EQ(collect(odd, 1, true), (std::vector<Bytes>{{}, {}, {0x2A}}));
  EXPECT_EQ(collect(odd, odd.size(), true, FrameCodec(UINT64_MAX, true)), (std::vector<Bytes>{odd}));
  // An oversized header fails as before and consumes nothing.
  FrameCodec limited(10, false);
  ReadBuffer buffer;
  buffer.append(framed({11}));
  Bytes out;
  auto refused = limited.decode_frame_into(buffer, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Too big packet");
  EXPECT_EQ(buffer.size(), 12u);
}

// Every short length, growing and then shrinking, into a buffer with room for
// all of them, so each payload size is copied into the caller's buffer; each
// frame has its own bytes, so a copy that reaches into a neighbour shows.
TEST(FrameDecodeInto, EveryShortLengthComesOutWhole) {
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 200; ++n) sizes.push_back(n);
  for (std::size_t n = 200; n-- > 0;) sizes.push_back(n);
  Bytes stream;
  std::uint8_t seed = 1;
  for (std::size_t n : sizes) ASSERT_TRUE(encode_frame(false, pattern(n, seed++), stream));
  FrameCodec codec;
  ReadBuffer buffer;
  buffer.append(stream);
  Bytes frame;
  frame.reserve(256);
  seed = 1;
  for (std::size_t n : sizes) {
    auto got = codec.decode_frame_into(buffer, frame);
    ASSERT_TRUE(got && *got) << n;
    ASSERT_EQ(frame, pattern(n, seed++)) << n;
  }
  EXPECT_TRUE(buffer.empty());
}

TEST(FrameDecodeInto, AllocatesNothingPerFrameOnceWarm) {
  struct Case {
    std::size_t payload;
    int frames;
  } cases[] = {{64, 2000}, {300, 1000}, {16384, 200}, {1 << 20, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Bytes one;
    ASSERT_TRUE(encode_frame(false, pattern(c.payload, 3), one));
    // A batch of frames per refill, as a socket read would bring them.
    const std::size_t batch = std::max<std::size_t>(1, 65536 / one.size());
    Bytes stream;
    for (std::size_t i = 0; i < batch; ++i) stream.insert(stream.end(), one.begin(), one.end());
    FrameCodec codec;
    ReadBuffer buffer;
    Bytes frame;
    auto round = [&] {
      buffer.append(stream);
      std::size_t got = 0;
      for (;;) {
        auto r = codec.decode_frame_into(buffer, frame);
        if (!r || !*r) break;
        ++got;
      }
      return got;
    };
    ASSERT_EQ(round(), batch);  // warm-up: the buffers reach their sizes
    ASSERT_EQ(round(), batch);
    const long before = g_allocations.load();
    int decoded = 0;
    while (decoded < c.frames) decoded += static_cast<int>(round());
    EXPECT_EQ(g_allocations.load() - before, 0);
    EXPECT_EQ(frame, pattern(c.payload, 3));
  }
}

using Socket = asio::local::stream_protocol::socket;
using namespace asio::experimental::awaitable_operators;

// Sending writes header and payload without copying the payload; a send cut
// off by a timer keeps what it did not write and the next send puts it out
// first, so the stream stays whole.
TEST(FramedSend, APayloadCutOffByATimerGoesOutWholeBeforeTheNext) {
  asio::io_context io;
  Socket a(io), raw(io);
  asio::local::connect_pair(a, raw);
  Framed<Socket> conn(std::move(a));
  const Bytes big = pattern(4 << 20, 5), small = pattern(10, 9);
  bool timed_out = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io, std::chrono::milliseconds(50));
    auto r = co_await (conn.send(big) || timer.async_wait(asio::use_awaitable));
    timed_out = r.index() == 1;
  }, asio::detached);
  io.run();
  ASSERT_TRUE(timed_out);
  EXPECT_GT(conn.pending_write(), 0u);
  Bytes want;
  ASSERT_TRUE(encode_frame(false, big, want));
  ASSERT_TRUE(encode_frame(false, small, want));
  Bytes got(want.size());
  bool sent = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await asio::async_read(raw, asio::buffer(got), asio::use_awaitable);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { sent = (co_await conn.send(small)).has_value(); },
                 asio::detached);
  io.restart();
  io.run();
  EXPECT_TRUE(sent);
  EXPECT_EQ(conn.pending_write(), 0u);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace zvk_common::bytes_codec
