/*
 * Drives a link over a real loopback connection, with a plain blocking socket as the peer, so the
 * tests see the exact bytes on the wire. Coroutines run on the test's own thread through run(),
 * and an extra thread plays the peer where both ends must move at once. The cases cover header
 * sizes, sealing, ends of stream, abandoned receives and timed-out sends. Many depend on the link
 * keeping its unfinished reads and writes from one run() to the next.
 */
#include "libs/zvk_common/src/tcp/link.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "libs/testing/proxies/helpers.h"
#include "libs/zvk_common/src/bytes_codec/frame_codec.h"

namespace zvk_common::tcp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using zvk_testing::proxies::hex;
using zvk_testing::proxies::run_program;

// Runs one coroutine to its end; background operations of the links stay
// pending without holding the test up.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  // A context that ran out of work stays stopped, and run_one_for would then return at once
  // without running anything. The loop ends with the future, not with the work, since a read may
  // stay pending for good.
  io.restart();
  while (f.wait_for(0s) != std::future_status::ready) io.run_one_for(100ms);
  // Hands over the result, or rethrows what the coroutine threw.
  return f.get();
}

FrameKey test_key() {
  std::array<std::uint8_t, KEY_BYTES> k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x30 + i);
  return FrameKey(k);
}

class TcpLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ZVK_NEED_PRIVATE_NETWORK();
    auto [client, server] = zvk_testing::proxies::loopback_pair(io);
    // Read before the socket is moved into the stream, as a moved-from socket has no endpoint to
    // give.
    auto local = client.local_endpoint();
    link.emplace(ByteStream(std::move(client)), local);
    peer.emplace(std::move(server));
  }

  // What the peer has received, read until `n` bytes are in.
  Bytes peer_read(std::size_t n) {
    Bytes out(n);
    // Blocks the thread that also runs the link. This works because a successful send has already
    // handed all its bytes to the kernel.
    asio::read(*peer, asio::buffer(out));
    return out;
  }
  void peer_write(const Bytes& b) { asio::write(*peer, asio::buffer(b)); }

  IoResult<void> send(const Bytes& b) { return run(io, link->send(b)); }
  IoResult<std::optional<Bytes>> recv() { return run(io, link->recv()); }

  // Declared first and so destroyed last: the link and the peer socket both need their context
  // while they close.
  asio::io_context io;
  std::optional<TcpFramedLink> link;
  std::optional<tcp::socket> peer;
};

// The low two bits of the header hold its length less one and the rest the payload size. A size of
// 63 gives 63 << 2 = 252, which fits one byte; 64 gives 257 and takes two. The 16-byte tag counts
// as payload, so keyed frames cross over between 47 and 48.
TEST_F(TcpLink, HeaderLengthFollowsThePayloadAndTheSeal) {
  struct Case {
    std::size_t size;
    bool keyed;
    std::size_t header;
  } cases[] = {{0, false, 1}, {63, false, 1}, {64, false, 2}, {47, true, 1}, {48, true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    if (c.keyed) link->set_cipher(FrameCipher::single_key(test_key()));
    Bytes m(c.size, 0x61);
    ASSERT_TRUE(send(m));
    std::size_t wire = c.size + (c.keyed ? 16 : 0);
    Bytes got = peer_read(c.header + wire);
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < c.header; ++i) h |= std::uint64_t(got[i]) << (8 * i);
    EXPECT_EQ(h & 3, c.header - 1);
    EXPECT_EQ(h >> 2, wire);
  }
}

TEST_F(TcpLink, KeyedFramesOnTheWireAreTheSecretBoxOfTheCounter) {
  const char* script =
      "import sys, struct\nfrom nacl.secret import SecretBox\n"
      "k, m = bytes.fromhex(sys.argv[1]), sys.argv[2].encode()\n"
      "for c in sys.argv[3:]: print(SecretBox(k).encrypt(m, struct.pack('<Q', int(c)) + bytes(16)).ciphertext.hex())\n";
  FrameKey k = test_key();
  auto [status, oracle] = run_program("/usr/bin/python3", {"-c", script, hex(k.data(), 32), "payload", "1", "2"});
  ASSERT_EQ(status, 0) << "python3-nacl is needed as the oracle";
  std::string first = oracle.substr(0, oracle.find('\n'));
  // Cut to the length of the first line, which drops the last newline. Both lines are equally long
  // because they seal the same text.
  std::string second = oracle.substr(oracle.find('\n') + 1, first.size());

  Bytes m{'p', 'a', 'y', 'l', 'o', 'a', 'd'};
  link->set_cipher(FrameCipher::single_key(test_key()));
  auto wire = [&] {
    EXPECT_TRUE(send(m));
    // 7 + 16 = 23 bytes of payload need a one-byte header, which is skipped in the comparison.
    Bytes got = peer_read(1 + m.size() + 16);
    return hex(got.data() + 1, got.size() - 1);
  };
  EXPECT_EQ(wire(), first);
  EXPECT_EQ(link->cipher()->send_counter(), 1u);
  EXPECT_EQ(wire(), second);
  link->set_cipher(FrameCipher::single_key(test_key()));
  EXPECT_EQ(link->cipher()->send_counter(), 0u);
  // The new cipher has the same key and counts from 0 again, so the first frame's bytes repeat
  // exactly.
  EXPECT_EQ(wire(), first);
}

TEST_F(TcpLink, KeyedReceiveOpensPassesShortFramesAndSurvivesABrokenOne) {
  link->set_cipher(FrameCipher::single_key(test_key()));
  FrameCipher sender = FrameCipher::single_key(test_key());
  auto framed = [](const Bytes& payload) {
    Bytes out;
    EXPECT_TRUE(bytes_codec::encode_frame(false, payload, out));
    return out;
  };
  Bytes sealed = sender.seal(Bytes{'h', 'i'});
  Bytes cut = sender.seal(Bytes(30, 'x'));
  // This frame used the sender's counter 2. The receiver must spend its own 2 on the broken frame,
  // or the next one, sealed with 3, would not open.
  cut.resize(10);
  Bytes after = sender.seal(Bytes{'o', 'k'});
  Bytes wire = framed(sealed);
  // All five frames go out in one write, so the link must also split frames that arrive together.
  // The 1-byte and the empty frame were never sealed and cost neither side a counter.
  for (const Bytes& f : {framed(Bytes{0x07}), framed(cut), framed(after), framed(Bytes{})}) wire.insert(wire.end(), f.begin(), f.end());
  peer_write(wire);

  auto r = recv();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, (Bytes{'h', 'i'}));
  r = recv();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, Bytes{0x07});  // a 1-byte frame is delivered as it is
  r = recv();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "decryption error");
  r = recv();
  ASSERT_TRUE(r && *r) << "the link stays usable";
  EXPECT_EQ(**r, (Bytes{'o', 'k'}));
  r = recv();
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->empty());
}

TEST_F(TcpLink, LargeFrameInPiecesArrivesOnceWhole) {
  Bytes payload(100'000);
  // The pattern repeats every 256 bytes, and the pieces are 1000 long. A lost or repeated piece
  // would therefore shift the pattern and not only change the size.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  Bytes wire;
  ASSERT_TRUE(bytes_codec::encode_frame(false, payload, wire));
  Bytes trailer;
  ASSERT_TRUE(bytes_codec::encode_frame(false, Bytes{'e', 'n', 'd'}, trailer));
  // Writes from a second thread because recv() occupies this one. The pauses make it likely that
  // the frame comes in over many reads.
  std::thread writer([&] {
    for (std::size_t off = 0; off < wire.size(); off += 1000) {
      asio::write(*peer, asio::buffer(wire.data() + off, std::min<std::size_t>(1000, wire.size() - off)));
      std::this_thread::sleep_for(1ms);
    }
    asio::write(*peer, asio::buffer(trailer));
  });
  auto r = recv();
  writer.join();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, payload);
  r = recv();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, (Bytes{'e', 'n', 'd'}));
}

TEST_F(TcpLink, EndInsideAFrameIsAnErrorThenNothing) {
  Bytes wire;
  ASSERT_TRUE(bytes_codec::encode_frame(false, Bytes(200, 1), wire));
  // The two header bytes and 98 of the 200 payload bytes.
  wire.resize(100);
  peer_write(wire);
  peer->close();
  auto r = recv();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "bytes remaining on stream");
  EXPECT_EQ(r.error().kind, IoKind::Other);
  // The first pass takes the nothing that follows an answered error; the second finds the stream
  // ended and the rest of the frame still missing.
  for (int i = 0; i < 2; ++i) {
    r = recv();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
}

TEST_F(TcpLink, BareHeaderThenCloseIsACleanEnd) {
  Bytes wire;
  ASSERT_TRUE(bytes_codec::encode_frame(false, Bytes(200, 1), wire));
  wire.resize(2);  // just the header
  peer_write(wire);
  // The header reaches the decoder on its own before the end arrives.
  auto early = run(io, link->recv_until(Clock::now() + 200ms));
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  peer->close();
  auto r = recv();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(TcpLink, AbandonedReceiveLosesNothing) {
  Bytes wire;
  ASSERT_TRUE(bytes_codec::encode_frame(false, Bytes(5000, 9), wire));
  // The encoded frame is 5002 bytes and goes out as 1000, 2000 and 2002, with a receive given up
  // after each of the first two.
  peer_write(Bytes(wire.begin(), wire.begin() + 1000));
  auto r = run(io, link->recv_until(Clock::now() + 100ms));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "nothing at the deadline";

  // Abandoned through the cancellation of a race, as a caller's own timer does.
  using namespace asio::experimental::awaitable_operators;
  auto race = [&]() -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    auto v = co_await (link->recv() || t.async_wait(asio::use_awaitable));
    // Index 1 means that the timer finished first, which cancels the receive.
    co_return v.index() == 1;
  };
  peer_write(Bytes(wire.begin() + 1000, wire.begin() + 3000));
  EXPECT_TRUE(run(io, race()));
  peer_write(Bytes(wire.begin() + 3000, wire.end()));
  r = recv();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, Bytes(5000, 9));

  // A frame ready at a passed deadline is still delivered.
  Bytes ready;
  ASSERT_TRUE(bytes_codec::encode_frame(false, Bytes{1, 2, 3}, ready));
  peer_write(ready);
  std::this_thread::sleep_for(50ms);
  r = run(io, link->recv_until(Clock::now() - 1s));
  ASSERT_TRUE(r);
  // The bytes may still sit in the socket when the passed deadline is looked
  // at; then the next receive has them.
  if (!*r) r = recv();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, (Bytes{1, 2, 3}));
}

TEST_F(TcpLink, TimedSendToAPeerThatStopsReadingLeavesNoTornFrame) {
  link->set_cipher(FrameCipher::single_key(test_key()));
  link->set_send_timeout_ms(200);
  Bytes m(60'000, 0x5a);
  std::size_t sent = 0;
  IoResult<void> r;
  // Nobody reads, so the socket buffers fill until a send runs into its 200 ms. Up to 200 frames,
  // about 12 MB, are tried before the test gives up.
  for (; sent < 200; ++sent) {
    r = send(m);
    if (!r) break;
  }
  ASSERT_FALSE(r) << "the peer never filled up";
  EXPECT_EQ(r.error().kind, IoKind::TimedOut);
  EXPECT_EQ(r.error().message, "deadline has elapsed");
  EXPECT_GT(link->queued_bytes(), 0u);

  // The peer reads again: every frame arrives whole, the timed-out one too,
  // and the link goes on with a last one.
  std::atomic<bool> done{false};
  std::size_t frames = 0;
  bool last_seen = false;
  std::thread reader([&] {
    tcp::socket& s = *peer;
    bytes_codec::ReadBuffer buf;
    bytes_codec::FrameCodec codec;
    // Counts from 1 along with the link, so a frame that was skipped, repeated or out of order
    // would fail to open.
    FrameCipher opener = FrameCipher::single_key(test_key());
    while (!last_seen) {
      auto room = buf.prepare(65536);
      boost::system::error_code ec;
      std::size_t n = s.read_some(asio::buffer(room.data(), room.size()), ec);
      if (ec) break;
      buf.commit(n);
      for (;;) {
        auto f = codec.decode_frame(buf);
        if (!f || !*f) break;
        Bytes frame = std::move(**f);
        if (!opener.open(frame)) return;
        if (frame == Bytes{'l', 'a', 's', 't'}) {
          last_seen = true;
          break;
        }
        // Returning here leaves done false, which tells a wrong frame apart from a reader that
        // ended normally.
        if (frame != m) return;
        ++frames;
      }
    }
    done = true;
  });
  // Without a time limit, the last send waits for the whole backlog, since its bytes lie behind
  // all the others.
  link->set_send_timeout_ms(0);
  EXPECT_TRUE(send(Bytes{'l', 'a', 's', 't'}));
  reader.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(last_seen);
  // sent is the index of the frame that timed out: if number 40 failed, frames 0 to 40 make 41.
  EXPECT_EQ(frames, sent + 1) << "the timed-out frame went out too";
}

TEST_F(TcpLink, OversizedFrameIsRefusedBeforeSealing) {
  link->set_cipher(FrameCipher::single_key(test_key()));
  // Within the limit by itself, but the tag makes it MAX_FRAME_PAYLOAD + 1, so this also checks
  // that the tag is counted.
  Bytes big(MAX_FRAME_PAYLOAD - 15);
  auto r = send(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::InvalidInput);
  EXPECT_EQ(r.error().message, "Overflow");
  EXPECT_EQ(link->cipher()->send_counter(), 0u);
}

}  // namespace
}  // namespace zvk_common::tcp
