/*
 * Drives Framed over a real Unix socket pair, with the framed end under test and a raw end playing
 * the peer. Tests put bytes on the raw end with a blocking write, then run one coroutine at a time
 * on the pair's io_context and look at its result. Several tests stop the stream or the call in
 * the middle of a frame, since the state kept in the read buffer and the codec between calls is
 * what decides whether the following call is right.
 */
#include "libs/zvk_common/src/bytes_codec/framed.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace zvk_common::bytes_codec {
namespace {

using Socket = asio::local::stream_protocol::socket;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

// A framed end and a raw end of one real Unix socket pair.
struct Pair {
  // Declared first because the sockets are built on it and must be destroyed before it.
  asio::io_context io;
  std::optional<Framed<Socket>> framed;
  Socket raw{io};

  explicit Pair(FrameCodec codec = {}) {
    Socket a(io);
    asio::local::connect_pair(a, raw);
    framed.emplace(std::move(a), codec);
  }

  // Runs one coroutine to its end on the calling thread. restart() is needed because an io_context
  // that has run out of work stays stopped, and a second run() would return at once and leave out
  // empty. run() also waits for other work already queued on io, such as a reader spawned
  // beforehand.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await std::move(task); }, asio::detached);
    io.restart();
    io.run();
    return std::move(*out);
  }

  // Blocks with no reader running, so the bytes must fit in the socket's buffer.
  void write_raw(const Bytes& bytes) { asio::write(raw, asio::buffer(bytes)); }

  IoResult<std::optional<Bytes>> next() { return run(framed->next()); }

  // next() raced against a short timer that nothing else can beat.
  bool next_times_out() {
    auto r = run([&]() -> asio::awaitable<bool> {
      asio::steady_timer timer(io, milliseconds(30));
      // The operator cancels the loser and waits for it to finish, so next() is no longer using
      // the stream when this returns. Index 1 is the timer; index 0 would mean next() answered
      // first, even with an error.
      auto winner = co_await (framed->next() || timer.async_wait(asio::use_awaitable));
      co_return winner.index() == 1;
    }());
    return r;
  }
};

Bytes frame_bytes(const Bytes& payload) {
  Bytes out;
  EXPECT_TRUE(encode_frame(false, payload, out).has_value());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Framed, SentFramesArriveInOrderAndEndCleanly) {
  Pair p;
  // The peer writes three frames in one go; all of them come out.
  p.write_raw(concat({frame_bytes({1, 2}), frame_bytes({}), frame_bytes(Bytes(70000, 9))}));
  p.raw.close();
  std::vector<Bytes> got;
  for (;;) {
    auto r = p.next();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // Tests for a missing frame, not an empty one: the zero-length frame in the middle must not
    // end the loop.
    if (!*r) break;
    got.push_back(std::move(**r));
  }
  EXPECT_EQ(got, (std::vector<Bytes>{{1, 2}, {}, Bytes(70000, 9)}));
  auto after = p.next();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

TEST(Framed, SendWritesOneFramePerCall) {
  Pair p;
  Bytes big(100000, 7);
  ASSERT_TRUE(p.run(p.framed->send(Bytes{5})).has_value());
  // A large frame needs several writes and reads at once on a socket pair.
  std::optional<Bytes> received;
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
    // The frame for {5} takes one header byte and one payload byte; the 100000-byte frame takes
    // three header bytes. The reader is spawned before the send so that both run in the same
    // io.run(), otherwise the send could wait forever on a full socket.
    Bytes all(1 + 1 + 3 + big.size());
    co_await asio::async_read(p.raw, asio::buffer(all), asio::use_awaitable);
    received = std::move(all);
  }, asio::detached);
  auto sent = p.run(p.framed->send(big));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(p.framed->pending_write(), 0u);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, concat({frame_bytes({5}), frame_bytes(big)}));
}

TEST(Framed, StreamEndingInsideAFrameIsAnErrorNeverAShortFrame) {
  const Bytes whole = frame_bytes(Bytes(300, 1));
  struct Case {
    const char* name;
    Bytes sent;
  };
  // A 300-byte payload has a two-byte header. In the second case the codec has consumed both bytes
  // and the read buffer is empty, so only the AwaitingPayload state tells that a frame was cut
  // short.
  const Case cases[] = {
      {"partial header", {whole[0]}},
      {"a whole header and no payload", {whole[0], whole[1]}},
      {"header and part of the payload", Bytes(whole.begin(), whole.begin() + 100)},
      {"a frame, then a partial one", concat({frame_bytes({4}), Bytes(whole.begin(), whole.end() - 1)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.write_raw(c.sent);
    p.raw.close();
    auto r = p.next();
    // Only the last case has a whole frame in front; the error is then due on the second call.
    if (r && *r) {
      EXPECT_EQ(**r, Bytes{4});
      r = p.next();
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoKind::Other);
    EXPECT_EQ(r.error().message, kEndInsideFrame);
    auto after = p.next();
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());
  }
}

TEST(Framed, DecodeErrorIsReportedOnceThenTheStreamEnds) {
  // The limit is 10, so the 11-byte payload is one over. The third frame is valid and may already
  // be buffered, yet it must not be handed out after the error.
  Pair p(FrameCodec(10, false));
  p.write_raw(concat({frame_bytes({1}), frame_bytes(Bytes(11, 0)), frame_bytes({2})}));
  auto first = p.next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  auto bad = p.next();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, IoKind::InvalidData);
  EXPECT_EQ(bad.error().message, "Too big packet");
  for (int i = 0; i < 2; ++i) {
    auto r = p.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  }
}

TEST(Framed, NextLosingARaceToATimerLosesNoBytes) {
  Pair p;
  Bytes whole = frame_bytes(Bytes(5000, 3));
  // Abandons a read on an idle connection first, before a single byte has arrived.
  EXPECT_TRUE(p.next_times_out());
  // Half a frame: next() reads it, waits for more, and is abandoned.
  p.write_raw(Bytes(whole.begin(), whole.begin() + 2500));
  EXPECT_TRUE(p.next_times_out());
  EXPECT_EQ(p.framed->read_buffer().size(), 2500u - 2);  // header consumed, payload kept
  p.write_raw(Bytes(whole.begin() + 2500, whole.end()));
  auto r = p.next();
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(**r, Bytes(5000, 3));
}

TEST(Framed, NextCancelledThroughItsSlotContinuesOnTheNextCall) {
  Pair p;
  Bytes whole = frame_bytes({7, 8, 9});
  // The header of a three-byte payload is one byte, so this sends the header and the 7. The 8 and
  // 9 follow after the cancellation.
  p.write_raw({whole[0], whole[1]});
  asio::cancellation_signal signal;
  std::optional<IoResult<std::optional<Bytes>>> cancelled;
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> { cancelled = co_await p.framed->next(); },
                 asio::bind_cancellation_slot(signal.slot(), asio::detached));
  asio::steady_timer timer(p.io, milliseconds(30));
  // The signal fires while next() is waiting for the rest of the payload, which makes the pending
  // read end with operation_aborted.
  timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  p.io.run();
  ASSERT_TRUE(cancelled);
  ASSERT_FALSE(cancelled->has_value());
  EXPECT_EQ(cancelled->error().kind, IoKind::Interrupted);

  p.write_raw(Bytes(whole.begin() + 2, whole.end()));
  auto r = p.next();
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(**r, (Bytes{7, 8, 9}));
}

TEST(Framed, OverflowingPayloadWritesNothing) {
  Pair p;
  std::size_t size = MAX_FRAME_LENGTH + 1;
  // Reading a PROT_NONE page faults, so the test can only get through if send() refuses the length
  // before it looks at the payload.
  void* untouchable = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(untouchable, MAP_FAILED);
  auto r = p.run(p.framed->send(std::span(static_cast<const std::uint8_t*>(untouchable), size)));
  ::munmap(untouchable, size);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Overflow");
  EXPECT_EQ(p.framed->pending_write(), 0u);
  // Closing the framed end lets the raw read finish. Zero bytes followed by eof show that not even
  // a header went out.
  p.framed->stream().close();
  Bytes rest(16);
  boost::system::error_code ec;
  EXPECT_EQ(p.raw.read_some(asio::buffer(rest), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace zvk_common::bytes_codec
