/*
 * Checks how a link cuts frames into messages, joins them again, and reacts to timeouts, failures
 * and closes, on a fake peer connection whose writes, reads and close can be made to fail or
 * stall. Each message starts with a header byte, 1 when more pieces follow and 0 on the last, with
 * up to 60000 payload bytes behind it. OfferLink builds the link with its handlers, and open()
 * must be called before data can flow. Single calls go through run, while Background keeps a call
 * pending as the test changes things around it.
 */
#include "libs/zvk_common/src/webrtc/link.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "libs/testing/webrtc_fake/waits.h"
#include "libs/testing/webrtc_fake/webrtc_fake.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/webrtc/handlers.h"
#include "libs/zvk_common/src/webrtc/peer_cache.h"
#include "libs/zvk_common/src/webrtc/runtime.h"

namespace zvk_common::webrtc {
namespace {

namespace asio = boost::asio;
namespace fake = zvk_testing::webrtc_fake;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using zvk_testing::webrtc_fake::eventually;
using zvk_testing::webrtc_fake::run;

// Starts a task on a context run by a thread of its own.
template <class T>
struct Background {
  asio::io_context io;
  std::future<T> result;
  std::thread thread;
  explicit Background(Task<T> task) {
    // Spawned before the thread starts: io.run() returns at once on a context without work.
    result = asio::co_spawn(io, std::move(task), asio::use_future);
    thread = std::thread([this] { io.run(); });
  }
  // Waits for the task to end, so a test must let its task finish. The join also comes before io,
  // which the thread uses, is destroyed.
  ~Background() {
    if (thread.joinable()) thread.join();
  }
  // May be called once, since it uses up the future and joins the thread. If the task threw, the
  // exception leaves from result.get() and the destructor does the join.
  T get() {
    T v = result.get();
    thread.join();
    return v;
  }
  bool ready(std::chrono::milliseconds wait = 0ms) { return result.wait_for(wait) == std::future_status::ready; }
};

// The seed tells pieces apart: with the default 7 the bytes run 7, 38, 69, and another seed shifts
// them all.
Bytes pattern(std::size_t n, std::uint8_t seed = 7) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return b;
}

// Builds a message as it travels on the wire, so message(1, 60) is 61 bytes long.
Bytes message(std::uint8_t header, std::size_t payload, std::uint8_t seed = 7) {
  Bytes m = pattern(payload, seed);
  m.insert(m.begin(), header);
  return m;
}

// One offering link on a fake peer connection driven by the WebRTC I/O
// runtime, handlers installed as the set-up installs them.
struct OfferLink {
  fake::FakeStack stack;
  std::shared_ptr<fake::FakePeerConnection> pc;
  std::shared_ptr<fake::FakeDataChannel> channel;
  WebRtcLink link;

  // A timeout of 0 means no limit. Tests pass a small max_frame, such as 100, to reach the size
  // limit with short messages.
  explicit OfferLink(std::uint64_t timeout_ms = 0, std::size_t max_frame = WEBRTC_MAX_FRAME_SIZE) {
    auto* rt = webrtc_io_runtime();
    EXPECT_NE(rt, nullptr);
    pc = stack.make_peer_connection(rt->executor());
    auto created = run(pc->create_data_channel("bootstrap", {}));
    EXPECT_TRUE(created);
    // The fake type is kept beside the link because open() and raw() are reached through it.
    channel = std::dynamic_pointer_cast<fake::FakeDataChannel>(*created);
    auto parts = make_link_parts_for_testing("sha-256 AA", pc, channel, timeout_ms, max_frame);
    // Handlers go in before the channel opens, so that the link learns of the opening.
    install_link_handlers(parts, true);
    link = parts.link;
  }
  void open() {
    channel->open();
    pc->drain();
  }
  std::shared_ptr<fake::FakeRawChannel> raw() const { return channel->raw(); }
  // Gives false as well when the receive state is locked, so true means that no receive holds it
  // and no half frame is left in it.
  bool assembly_empty() {
    auto g = link.recv_state->try_lock();
    return g && g->assembly.empty();
  }
};

TEST(WebRtcFragments, FramesBecomeMessagesWithTheirHeaders) {
  OfferLink l;
  l.open();
  struct Case {
    std::size_t size;
    std::vector<std::pair<std::uint8_t, std::size_t>> messages;  // header, payload length
  };
  // The sizes sit around the 60000-byte limit. An empty frame still needs one header-only message,
  // and 120000 bytes make exactly two messages, with no empty third one to mark the end.
  const std::vector<Case> cases = {
      {0, {{0, 0}}},
      {1, {{0, 1}}},
      {60000, {{0, 60000}}},
      {60001, {{1, 60000}, {0, 1}}},
      {120000, {{1, 60000}, {0, 60000}}},
      {1000000, {}},
  };
  // written() keeps the messages of earlier cases, so this offset cuts out those of the current
  // one.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    Bytes frame = pattern(c.size);
    auto r = run(webrtc_send_with_gate(l.link, frame));
    ASSERT_TRUE(r) << r.error().message;
    auto written = l.raw()->written();
    std::vector<Bytes> mine(written.begin() + static_cast<std::ptrdiff_t>(seen), written.end());
    seen = written.size();
    if (c.size == 1000000) {
      ASSERT_EQ(mine.size(), 17u);  // 16 full pieces and 40000 bytes
      // One byte more than the payload, for the header.
      EXPECT_EQ(mine.back().size(), 40001u);
    } else {
      ASSERT_EQ(mine.size(), c.messages.size()) << c.size;
      for (std::size_t i = 0; i < mine.size(); ++i) {
        EXPECT_EQ(mine[i][0], c.messages[i].first);
        EXPECT_EQ(mine[i].size(), c.messages[i].second + 1);
      }
    }
    Bytes joined;
    for (auto& m : mine) joined.insert(joined.end(), m.begin() + 1, m.end());
    EXPECT_EQ(joined, frame);
  }
}

TEST(WebRtcFragments, OverflowWritesNothing) {
  OfferLink l;
  l.open();
  bool partial = true;
  // Only the size is huge; the test allocates no such buffer, so the refusal has to come from the
  // length alone.
  FrameView huge{{}, std::size_t{1} << 30};
  auto r = run(webrtc_send_fragments(l.link, huge, partial));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Overflow");
  EXPECT_EQ(r.error().kind, IoKind::InvalidInput);
  auto through_gate = run(webrtc_send_with_gate(l.link, huge));
  EXPECT_EQ(through_gate.error().message, "Overflow");
  // The refusal comes before the first write. The other side has seen nothing, so the peer can
  // stay open.
  EXPECT_EQ(l.raw()->write_count(), 0u);
  EXPECT_EQ(l.pc->close_calls(), 0);
}

TEST(WebRtcFragments, ReceiveJoinsPiecesAndCountsEveryByte) {
  OfferLink l;
  l.open();
  l.raw()->deliver(message(1, 60000, 1));
  l.raw()->deliver(message(0, 1, 2));
  // A lone end header is an empty frame, which differs from an empty message: that one ends the
  // stream.
  l.raw()->deliver({0x00});
  auto f = run(webrtc_recv_frame(l.link));
  ASSERT_TRUE(f && *f);
  Bytes expected = pattern(60000, 1);
  auto tail = pattern(1, 2);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(**f, expected);
  // Headers count too: 60001 bytes for the first message and 2 for the second. The third has not
  // been read yet.
  EXPECT_EQ(l.link.bytes_received->load(), 60003u);
  auto empty = run(webrtc_recv_frame(l.link));
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());
  EXPECT_EQ(l.pc->close_calls(), 0);
}

TEST(WebRtcFragments, AFrameOfExactlyTheMaximumIsAccepted) {
  OfferLink l(0, 100);
  l.open();
  // The limit applies to payload without headers: 60 + 40 is exactly 100 and passes, although 102
  // bytes arrive. Below, 60 + 41 is 101 and fails.
  l.raw()->deliver(message(1, 60));
  l.raw()->deliver(message(0, 40));
  auto f = run(webrtc_recv_frame(l.link));
  ASSERT_TRUE(f && *f) << (f ? "" : f.error().message);
  EXPECT_EQ((*f)->size(), 100u);
  l.raw()->deliver(message(1, 60));
  l.raw()->deliver(message(0, 41));
  auto over = run(webrtc_recv_frame(l.link));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "WebRTC reassembled message exceeded maximum frame size");
}

TEST(WebRtcFragments, ReceiveErrorsCloseThePeerAndYieldNoPartialFrame) {
  struct Case {
    std::vector<Bytes> messages;
    std::optional<std::string> read_failure;
    std::string error;  // empty: the end of the stream
    // Not compared when error is empty, as the receive then succeeds without a frame.
    IoKind kind;
  };
  // Most cases begin with a valid first piece, so that there is a half frame to throw away when
  // the fault arrives. The last one ends the stream in the middle of a frame with an empty
  // message.
  const std::vector<Case> cases = {
      {{message(1, 10), {0x02, 0xAA}}, {}, "WebRTC fragment header 2 is neither FRAG_END nor FRAG_MORE",
       IoKind::InvalidData},
      {{message(1, 10), {0x01}}, {}, "WebRTC FRAG_MORE fragment carries no payload", IoKind::InvalidData},
      {{message(1, 60), message(1, 41)}, {}, "WebRTC reassembled message exceeded maximum frame size",
       IoKind::InvalidData},
      {{}, "stream broke", "data channel read error: stream broke", IoKind::Other},
      {{message(1, 10), {}}, {}, "", IoKind::Other},
  };
  for (const auto& c : cases) {
    OfferLink l(0, 100);
    l.open();
    log::Capture capture;
    if (c.read_failure) l.stack.failures().set(fake::Op::Read, {*c.read_failure});
    for (const auto& m : c.messages) l.raw()->deliver(m);
    auto r = run(webrtc_recv_frame(l.link));
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r) << "a frame where the stream ended";
      EXPECT_TRUE(capture.contains("WebRTC data channel ended (reset or empty message)"));
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(r.error().kind, c.kind);
    }
    EXPECT_TRUE(l.assembly_empty()) << c.error;
    // The close runs in the background after the receive has returned, hence the polling.
    EXPECT_TRUE(eventually([&] { return l.pc->close_calls() == 1; })) << c.error;
    // Closed: the next receive fails at once, without a frame.
    EXPECT_TRUE(eventually([&] { return l.link.state.borrow().kind == WebRtcConnState::Kind::Closed; }));
    auto after = run(webrtc_recv_frame(l.link));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "WebRTC connection closed: closed");
  }
}

TEST(WebRtcFragments, ResetEndsTheStream) {
  OfferLink l;
  l.open();
  // A reset is treated like an empty message: success without a frame, then one close.
  l.raw()->deliver_reset();
  auto r = run(webrtc_recv_frame(l.link));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(eventually([&] { return l.pc->close_calls() == 1; }));
}

TEST(WebRtcLink, ReceiveAbandonedAtItsDeadlineLosesNothing) {
  OfferLink l;
  l.open();
  auto none = run(webrtc_recv_frame_until(l.link, Clock::now() + 20ms));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, IoKind::TimedOut);
  // Half a frame, then the deadline: the half stays for the next receive.
  l.raw()->deliver(message(1, 5, 1));
  auto half = run(webrtc_recv_frame_until(l.link, Clock::now() + 30ms));
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().kind, IoKind::TimedOut);
  // The half frame is kept in the link's receive state, not in the abandoned call, so the next
  // receive can add 5 bytes to the 5 already there.
  EXPECT_FALSE(l.assembly_empty());
  l.raw()->deliver(message(0, 5, 2));
  auto whole = run(webrtc_recv_frame_until(l.link, Clock::now() + 1000ms));
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->size(), 10u);
  EXPECT_EQ(l.pc->close_calls(), 0);
  // A read left behind by an abandoned receive could take a message meant for the next one.
  EXPECT_EQ(l.raw()->reads_waiting(), 0u);
}

TEST(WebRtcLink, SenderAndReceiverDetachingAtOnceShareOneRawChannel) {
  OfferLink l;
  l.open();
  // Both calls run on threads of their own and may reach the unset raw channel together.
  Background<IoResult<std::optional<Bytes>>> receiver(webrtc_recv_frame(l.link));
  Background<IoResult<void>> sender(webrtc_send_with_gate(l.link, std::span<const std::uint8_t>()));
  ASSERT_TRUE(sender.get());
  // Delivered after the send is done; the receiver needs a message to finish, or get() would
  // block.
  l.raw()->deliver({0x00});
  ASSERT_TRUE(receiver.get());
  auto g = l.link.raw_channel->try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->get(), l.raw().get());
}

TEST(WebRtcSend, ConnectTimeoutLeavesThePeerOpenAndTheLinkUsable) {
  OfferLink l(1000);
  auto start = Clock::now();
  Bytes frame = pattern(10);
  auto r = run(webrtc_send_with_gate(l.link, frame));
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "WebRTC connect timeout");
  EXPECT_EQ(r.error().kind, IoKind::TimedOut);
  // The lower bound leaves 50 ms of slack under the 1000 ms timeout, the upper one room for a
  // loaded machine.
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 3000ms);
  // Nothing was written before the timeout, so there is no half-sent frame to close the peer for.
  EXPECT_EQ(l.pc->close_calls(), 0);
  l.open();
  EXPECT_TRUE(run(webrtc_send_with_gate(l.link, frame)));
  EXPECT_EQ(l.raw()->write_count(), 1u);
}

TEST(WebRtcSend, WithoutTimeoutASendWaitsForTheChannel) {
  OfferLink l(0);
  Bytes frame = pattern(10);
  Background<IoResult<void>> send(webrtc_send_with_gate(l.link, frame));
  EXPECT_FALSE(send.ready(300ms));
  l.open();
  auto r = send.get();
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_EQ(l.raw()->write_count(), 1u);
}

TEST(WebRtcSend, StalledWriteTimesOutAndTheGateWaitsForTheClose) {
  OfferLink l(200);
  l.open();
  l.raw()->stall_writes(true);
  l.pc->delay_close(500ms);
  Bytes frame = pattern(10);
  auto start = Clock::now();
  Background<IoResult<void>> first(webrtc_send_with_gate(l.link, frame));
  // Gives the first send time to take the gate and stall in its write before the second one
  // queues.
  std::this_thread::sleep_for(50ms);
  // Copies of a link share the gate and the state, but timeout_ms belongs to each copy.
  WebRtcLink patient = l.link;
  patient.timeout_ms = 0;  // waits for the gate without a limit
  Background<IoResult<void>> second(webrtc_send_with_gate(patient, frame));
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "WebRTC send timeout");
  EXPECT_EQ(r.error().kind, IoKind::TimedOut);
  auto r2 = second.get();
  auto second_done = Clock::now() - start;
  // It got the gate only once the close had ended, and then met the closed link.
  EXPECT_GE(second_done, 650ms);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message, "WebRTC connection closed: closed");
  EXPECT_EQ(l.pc->close_calls(), 1);
  EXPECT_EQ(l.link.send_gate->available(), 1u);
}

TEST(WebRtcSend, FirstFragmentFailureLeavesThePeerOpenALaterOneClosesIt) {
  {
    OfferLink l;
    l.open();
    l.stack.failures().set(fake::Op::Write, {"write refused"});
    // At 70000 bytes the frame needs two messages, so a first and a later write can fail
    // separately.
    Bytes frame = pattern(70000);
    auto r = run(webrtc_send_with_gate(l.link, frame));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "write refused");
    // A close would start in the background, so it gets time to show up before the count is
    // checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(l.pc->close_calls(), 0);
    EXPECT_EQ(l.link.send_gate->available(), 1u);
  }
  {
    OfferLink l;
    l.open();
    // Here the first write succeeds and the second fails. The other side is left with a piece
    // marked "more", onto which the next frame would be joined, so the peer has to be closed.
    l.stack.failures().set(fake::Op::Write, {"write refused", false, 1});
    Bytes frame = pattern(70000);
    auto r = run(webrtc_send_with_gate(l.link, frame));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "write refused");
    EXPECT_TRUE(eventually([&] { return l.pc->close_calls() == 1; }));
    EXPECT_TRUE(eventually([&] { return l.link.send_gate->available() == 1; }));
  }
}

TEST(WebRtcSend, ThrowingStackBecomesAnError) {
  OfferLink l;
  l.open();
  // This failure is thrown rather than returned; the send must turn it into an error with the same
  // text.
  l.stack.failures().set(fake::Op::Write, {"boom", true});
  Bytes frame = pattern(3);
  auto r = run(webrtc_send_with_gate(l.link, frame));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "boom");
}

}  // namespace
}  // namespace zvk_common::webrtc
