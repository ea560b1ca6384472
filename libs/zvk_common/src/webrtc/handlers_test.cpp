/*
 * Checks the handlers and the counted set-up handles against a fake peer connection. A test builds
 * a Session, fires events, drains the connection so that the handlers have run, and then looks at
 * the link, the slot and the captured log. Closes run as tasks on the I/O runtime, so they are
 * polled for with eventually, and a close that must not happen is given time with a sleep. The
 * peer cache is one instance for the process, so a test that fills it empties it again.
 */
#include "libs/zvk_common/src/webrtc/handlers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "libs/testing/webrtc_fake/waits.h"
#include "libs/testing/webrtc_fake/webrtc_fake.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/webrtc/peer_cache.h"
#include "libs/zvk_common/src/webrtc/runtime.h"

namespace zvk_common::webrtc {
namespace {

namespace asio = boost::asio;
namespace fake = zvk_testing::webrtc_fake;
using namespace std::chrono_literals;
using stack::PeerConnectionState;

using zvk_testing::webrtc_fake::eventually;
using zvk_testing::webrtc_fake::run;

// A link on a fake peer connection, handlers installed as the set-up does:
// offering with a "bootstrap" channel, or answering with the placeholder.
struct Session {
  fake::FakeStack stack;
  std::shared_ptr<fake::FakePeerConnection> pc;
  std::shared_ptr<fake::FakeDataChannel> bootstrap;
  WebRtcLink link;

  explicit Session(bool offering) {
    pc = stack.make_peer_connection(webrtc_io_runtime()->executor());
    stack::DataChannelPtr first = std::make_shared<stack::PlaceholderChannel>();
    if (offering) {
      auto created = run(pc->create_data_channel("bootstrap", {}));
      bootstrap = std::dynamic_pointer_cast<fake::FakeDataChannel>(*created);
      first = bootstrap;
    }
    // The parts go away with this constructor and take their own senders along, so the link's
    // queue can end once the handlers let go of theirs.
    auto parts = make_link_parts("sha-256 AA", pc, first, "webrtc://", 0, false);
    install_link_handlers(parts, offering);
    link = parts.link;
  }
  // Null also when the lock is held at that moment, so read it after a drain.
  stack::DataChannelPtr slot() {
    auto g = link.channel_slot->try_lock();
    return g ? *g : nullptr;
  }
  WebRtcConnState::Kind kind() { return link.state.borrow().kind; }
  void fire(PeerConnectionState s) {
    pc->fire_state(s);
    pc->drain();
  }
};

TEST(WebRtcHandlers, DisconnectedThenConnectedLeavesTheStateAsItWas) {
  Session s(true);
  s.bootstrap->open();
  s.pc->drain();
  ASSERT_EQ(s.kind(), WebRtcConnState::Kind::Open);
  // A lost connection may come back: it only raises the flag, and neither the state nor the peer
  // is touched.
  s.fire(PeerConnectionState::Disconnected);
  EXPECT_TRUE(s.link.disconnected->load());
  EXPECT_EQ(s.kind(), WebRtcConnState::Kind::Open);
  s.fire(PeerConnectionState::Connected);
  EXPECT_FALSE(s.link.disconnected->load());
  EXPECT_EQ(s.kind(), WebRtcConnState::Kind::Open);
  EXPECT_EQ(s.pc->close_calls(), 0);
}

TEST(WebRtcHandlers, FailedEndsTheLinkAndRemovesItsCacheEntries) {
  Session s(true);
  Session other(true);
  s.bootstrap->open();
  s.pc->drain();
  auto& cache = WebRtcPeerCache::instance();
  cache.with_map([&](WebRtcPeerCache::Map& m) {
    m["offer:A"] = s.link;
    m["answer:A"] = s.link;
    m["offer:B"] = other.link;
  });
  log::Capture capture;
  // A receive waiting for a message ends when the handler closes the channel.
  asio::io_context io;
  auto waiting = asio::co_spawn(io, webrtc_recv_frame(s.link), asio::use_future);
  std::thread t([&] { io.run(); });
  // Failed must arrive while the read is pending. Fired earlier, the receive could find the state
  // already Closed and give an error instead of the end of the stream.
  EXPECT_TRUE(eventually([&] { return s.bootstrap->raw()->reads_waiting() == 1; }));
  s.fire(PeerConnectionState::Failed);
  t.join();
  auto ended = waiting.get();
  ASSERT_TRUE(ended);
  // The closed channel ends the pending read, which counts as the end of the stream: success
  // holding nullopt.
  EXPECT_FALSE(*ended);

  // Calls made after the failure meet the Closed state first and get its reason.
  auto send = run(webrtc_send_with_gate(s.link, std::span<const std::uint8_t>()));
  ASSERT_FALSE(send);
  EXPECT_EQ(send.error().message, "WebRTC connection closed: failed");
  auto recv = run(webrtc_recv_frame(s.link));
  ASSERT_FALSE(recv);
  EXPECT_EQ(recv.error().message, "WebRTC connection closed: failed");
  EXPECT_EQ(recv.error().kind, IoKind::Other);

  // Both keys of the failed link go, while the entry of the other link stays.
  EXPECT_EQ(capture.count("WebRTC session removed key: "), 2u);
  EXPECT_TRUE(capture.contains("WebRTC session removed key: offer:A"));
  EXPECT_TRUE(capture.contains("WebRTC session closing due to failed"));
  auto left = cache.with_map([](WebRtcPeerCache::Map& m) { return m.size(); });
  EXPECT_EQ(left, 1u);
  EXPECT_TRUE(s.bootstrap->closed());
  // The candidate handler was replaced, which ended the candidate queue.
  EXPECT_GE(s.pc->candidate_handlers_installed(), 2);
  std::lock_guard lock(*s.link.candidate_lock);
  auto r = run([&]() -> Task<bool> {
    auto got = co_await (*s.link.candidate_queue)->receive();
    co_return got.first == CandidateQueue::Receiver::Status::Ended;
  }());
  EXPECT_TRUE(r);
  cache.with_map([](WebRtcPeerCache::Map& m) { m.clear(); });
}

TEST(WebRtcHandlers, RemoteChannelsThatAreNotOrderedAndReliableAreRejected) {
  Session s(false);
  log::Capture capture;
  stack::DataChannelInit unordered;
  unordered.ordered = false;
  stack::DataChannelInit no_retransmits;
  // Zero must count as a set limit, not as unset.
  no_retransmits.max_retransmits = 0;
  stack::DataChannelInit lifetime;
  lifetime.max_packet_lifetime_ms = 1000;
  for (auto [label, init] : {std::pair{"u", unordered}, {"r", no_retransmits}, {"l", lifetime}}) {
    auto ch = s.pc->fire_remote_channel(label, init);
    s.pc->drain();
    EXPECT_TRUE(capture.contains(std::string("Rejecting WebRTC data channel ") + label +
                                 ": not ordered and fully reliable"));
    // The rejected channel is not closed on arrival; the close waits for its open event.
    EXPECT_EQ(ch->close_calls(), 0);
    ch->open();
    s.pc->drain();
    EXPECT_TRUE(eventually([&] { return ch->closed(); })) << label;
    EXPECT_NE(s.slot(), ch);
  }
  EXPECT_EQ(s.kind(), WebRtcConnState::Kind::Connecting);
  auto good = s.pc->fire_remote_channel("y");
  s.pc->drain();
  EXPECT_TRUE(capture.contains("Remote data channel y ready"));
  EXPECT_EQ(s.slot(), good);
  good->open();
  s.pc->drain();
  EXPECT_EQ(s.kind(), WebRtcConnState::Kind::Open);
  // Fit in itself, but the slot is taken, so it must be closed on opening without disturbing the
  // first.
  auto extra = s.pc->fire_remote_channel("z");
  s.pc->drain();
  EXPECT_TRUE(capture.contains("Ignoring extra WebRTC data channel z"));
  extra->open();
  s.pc->drain();
  EXPECT_TRUE(eventually([&] { return extra->closed(); }));
  EXPECT_EQ(s.slot(), good);
  EXPECT_FALSE(good->closed());
}

TEST(WebRtcHandlers, OfTwoRemoteChannelsAtOnceExactlyOneIsAccepted) {
  Session s(false);
  log::Capture capture;
  // Both arrive before any check; which handler gets the slot first is left open, so the test
  // counts the log lines and accepts either.
  auto a = s.pc->fire_remote_channel("a");
  auto b = s.pc->fire_remote_channel("b");
  s.pc->drain();
  EXPECT_EQ(capture.count("Remote data channel "), 1u);
  EXPECT_EQ(capture.count("Ignoring extra WebRTC data channel "), 1u);
  auto in_slot = s.slot();
  EXPECT_TRUE(in_slot == a || in_slot == b);
}

TEST(WebRtcHandlers, CandidatesBecomeJsonUntilTheEndOfGathering) {
  Session s(true);
  log::Capture capture;
  // Five events, one item: the second has no text form, the third is not valid UTF-8, and the last
  // comes after the end of gathering.
  s.pc->fire_candidate("1 1 udp 2130706431 10.0.0.1 5000 typ host");
  s.pc->fire_failing_candidate("no text form");
  s.pc->fire_candidate(std::string("bad \xff utf-8"));
  s.pc->fire_end_of_gathering();
  s.pc->fire_candidate("2 1 udp 1 10.0.0.2 5000 typ host");
  s.pc->drain();
  EXPECT_TRUE(capture.contains("failed to convert local ICE candidate to JSON: no text form"));
  EXPECT_TRUE(capture.contains("failed to serialize local ICE candidate: "));
  std::lock_guard lock(*s.link.candidate_lock);
  auto& q = **s.link.candidate_queue;
  auto first = q.try_receive();
  ASSERT_EQ(first.first, CandidateQueue::Receiver::Status::Item);
  EXPECT_EQ(*first.second,
            R"({"candidate":"candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host","sdpMid":"","sdpMLineIndex":0,)"
            R"("usernameFragment":null})");
  // Ended right after the first item shows that the failed candidates queued nothing and that the
  // late one was dropped.
  EXPECT_EQ(q.try_receive().first, CandidateQueue::Receiver::Status::Ended);
}

TEST(WebRtcHandlers, FailingClosesAreLogged) {
  Session s(false);
  log::Capture capture;
  s.stack.failures().set(fake::Op::CloseChannel, {"channel says no"});
  auto ch = s.pc->fire_remote_channel("u", {false, {}, {}, {}, {}});
  ch->open();
  s.pc->drain();
  EXPECT_TRUE(eventually([&] { return capture.contains("failed to close rejected data channel: channel says no"); }));
  s.stack.failures().set(fake::Op::ClosePeer, {"peer says no"});
  // spawn_peer_close returns nothing, so the test looks for the failure in the log.
  spawn_peer_close(s.link);
  EXPECT_TRUE(eventually([&] { return capture.contains("WebRTC close failed: peer says no"); }));
  s.stack.failures().set(fake::Op::ClosePeer, {"peer throws", true});
  spawn_peer_close(s.link);
  EXPECT_TRUE(eventually([&] { return capture.contains("WebRTC close failed: peer throws"); }));
}

TEST(WebRtcPeerGuard, LastHandleOfAnUnclaimedLinkClosesThePeer) {
  Session s(true);
  {
    // The count goes from 1 to 0 with no claim made, which marks the link abandoned and starts the
    // close.
    SetupHandle h(s.link);
    EXPECT_EQ(s.link.guard->outstanding.load(), 1u);
  }
  EXPECT_TRUE(eventually([&] { return s.pc->close_calls() == 1; }));
  EXPECT_EQ(s.link.guard->abandoned.load(), 1);
}

TEST(WebRtcPeerGuard, ATakeCountedFirstKeepsThePeer) {
  Session s(true);
  std::optional<SetupHandle> taken;
  {
    SetupHandle h(s.link);
    // A second set-up takes the cached peer: it counts a handle under the lock.
    WebRtcPeerCache::instance().with_map([&](WebRtcPeerCache::Map&) {
      // adopt does not count, so the count is raised first: 1 to 2 here, back to 1 when h goes,
      // and never 0 in between.
      s.link.guard->outstanding.fetch_add(1);
      taken = SetupHandle::adopt(s.link);
    });
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.pc->close_calls(), 0);
  EXPECT_EQ(s.link.guard->abandoned.load(), 0);
  // The claim takes the count from 1 to 0, but the claimed mark keeps the peer open when the
  // handle is dropped.
  auto claimed = taken->claim();
  ASSERT_TRUE(claimed);
  taken.reset();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.pc->close_calls(), 0);
}

TEST(WebRtcPeerGuard, FailingCloseOfAnAbandonedPeerIsLogged) {
  Session s(true);
  log::Capture capture;
  s.stack.failures().set(fake::Op::ClosePeer, {"stuck"});
  { SetupHandle h(s.link); }
  // An abandoned peer's failed close has its own wording, apart from the one of spawn_peer_close.
  EXPECT_TRUE(eventually([&] { return capture.contains("WebRTC close of an abandoned peer failed: stuck"); }));
}

}  // namespace
}  // namespace zvk_common::webrtc
