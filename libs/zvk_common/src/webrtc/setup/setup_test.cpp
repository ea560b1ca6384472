/*
 * Drives the whole set-up through spawn_webrtc_setup against a fake stack, covering the offering
 * side, the answering side with its peer cache, failures, and callers that stop waiting. The
 * caller's coroutine runs on an io_context owned by the test, while the set-up itself runs on the
 * shared WebRTC I/O runtime, so effects that may land after the caller returns are polled for with
 * a deadline. Options, the peer cache, the congestion flag and the runtime are process-wide, so
 * the tests set the options they depend on and look up cache entries by key. Where timing matters,
 * the runtime threads are parked first and released once the caller is in the wanted state.
 */
#include "libs/zvk_common/src/webrtc/setup/setup.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "libs/testing/testing.h"
#include "libs/testing/webrtc_fake/webrtc_fake.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/webrtc/peer_cache.h"
#include "libs/zvk_common/src/webrtc/runtime.h"
#include "libs/zvk_common/src/webrtc/setup/endpoint.h"
#include "libs/zvk_common/src/webrtc/stack/sctp/association.h"
#include "libs/zvk_common/src/webrtc/stack/sctp/congestion.h"

namespace zvk_common::webrtc {
namespace {

namespace asio = boost::asio;
namespace fake = zvk_testing::webrtc_fake;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls pred about every 2 ms until it holds or the limit passes. The last call after the loop
// decides the result, so pred runs at least once even with a zero limit, and a change during the
// final sleep still counts.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 3000ms) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// Writes into the process-wide override map and does not restore the old value. A set-up sees the
// new value only if this runs before it starts.
void set(const std::string& key, const std::string& value) {
  config::OVERRIDE_OPTION_MAP().write([&](auto& m) { m[key] = value; });
}

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    set("ice-servers", "stun:127.0.0.1:3478");
    set("allow-webrtc-congestion-control", "");
  }

  // Blocks until the set-up has delivered its result. io.run() returns once the spawned coroutine
  // is done, so f.get() finds its value ready; an exception that escaped the coroutine would be
  // rethrown there. Dropping the returned link gives up the caller's claim on the session, so
  // tests that look at a session later keep the link in a variable.
  IoResult<WebRtcLink> setup(std::string endpoint, bool relay_only = false, std::uint64_t timeout_ms = 1234) {
    asio::io_context io;
    auto f = asio::co_spawn(io, spawn_webrtc_setup(std::move(endpoint), timeout_ms, relay_only), asio::use_future);
    io.run();
    return f.get();
  }
  // Null when the link's connection was not made by the fake stack, which is why the first test
  // asserts on it before use.
  std::shared_ptr<fake::FakePeerConnection> fake_of(const WebRtcLink& link) {
    return std::dynamic_pointer_cast<fake::FakePeerConnection>(link.peer_connection);
  }
  bool registered(const std::string& key) {
    return WebRtcPeerCache::instance().with_map([&](auto& map) { return map.count(key) == 1; });
  }

  // Declaration order matters: scoped is built from stack, and as the last member it is destroyed
  // first, while the fixture still holds the fake.
  zvk_testing::TempHome home;
  std::shared_ptr<fake::FakeStack> stack = std::make_shared<fake::FakeStack>();
  ScopedWebRtcStack scoped{stack};
};

TEST_F(Setup, AnEmptyRemoteMakesTheOfferWithItsBootstrapChannel) {
  log::Capture capture;
  auto link = setup("webrtc://");
  ASSERT_TRUE(link) << link.error().message;
  auto pc = fake_of(*link);
  ASSERT_NE(pc, nullptr);
  ASSERT_EQ(pc->local_channels().size(), 1u);
  EXPECT_EQ(pc->local_channels()[0]->label(), "bootstrap");
  EXPECT_TRUE(pc->local_channels()[0]->ordered());
  // The offering side has nothing remote to apply at this point, so the link is handed out with
  // its local description alone.
  EXPECT_FALSE(pc->remote_description());
  ASSERT_TRUE(pc->local_description());
  EXPECT_EQ(pc->local_description()->type, stack::SdpType::Offer);
  auto json = decode_webrtc_endpoint(*link->local_endpoint);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("type":"offer")"), std::string::npos);
  // An offerer is keyed by the fingerprint of its own SDP, and the cache key puts "offer:" before
  // it. An answerer uses the fingerprint of the remote offer instead.
  EXPECT_EQ(link->peer_key, *sdp_fingerprint(pc->local_description()->sdp));
  EXPECT_TRUE(registered("offer:" + link->peer_key));
  EXPECT_EQ(link->timeout_ms, 1234u);
  EXPECT_FALSE(link->relay_only);
  EXPECT_EQ(link->max_frame_size->load(), 0x3FFFFFFFu);
  EXPECT_FALSE(link->secured->load());
  // Claimed: the guard counts no outstanding handle.
  EXPECT_EQ(link->guard->claimed.load(), 1);
  EXPECT_EQ(link->guard->outstanding.load(), 0u);
  // The stack's settings and configuration.
  auto settings = stack->last_settings();
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->detach);
  EXPECT_EQ(settings->max_binding_requests, std::optional<std::uint16_t>(74));
  ASSERT_TRUE(settings->filter);
  // IPv4 link-local passes while IPv6 link-local does not. The /10 prefix spans fe80 to febf, so
  // febf::1 is still refused and fec0::1 is the first block outside it.
  EXPECT_TRUE(settings->filter(asio::ip::make_address("169.254.1.1")));
  EXPECT_TRUE(settings->filter(asio::ip::make_address("2001:db8::1")));
  EXPECT_FALSE(settings->filter(asio::ip::make_address("fe80::1")));
  EXPECT_FALSE(settings->filter(asio::ip::make_address("febf::1")));
  EXPECT_TRUE(settings->filter(asio::ip::make_address("fec0::1")));
  EXPECT_EQ(pc->configuration().ice_transport_policy, stack::IceTransportPolicy::All);
  ASSERT_EQ(pc->configuration().ice_servers.size(), 1u);
  EXPECT_EQ(pc->configuration().ice_servers[0].urls, std::vector<std::string>{"stun:127.0.0.1:3478"});
  EXPECT_TRUE(capture.contains("New webrtc stream (remote endpoint: 9 bytes)"));
  EXPECT_TRUE(capture.contains("Start webrtc with local key: " + link->peer_key));
  // Compares the two conditions rather than fixing an outcome, since the endpoint's length depends
  // on the generated SDP. The message must appear exactly when the length exceeds 1024; at 1024 it
  // must not.
  EXPECT_EQ(capture.contains("over the 1024 byte UDP budget"), link->local_endpoint->size() > 1024);

  // "" is the offering side as well, without the binding-request cap.
  auto bare = setup("");
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(stack->last_settings()->max_binding_requests, std::nullopt);
  EXPECT_EQ(fake_of(*bare)->local_description()->type, stack::SdpType::Offer);
}

TEST_F(Setup, TheCongestionFlagAndRelayOnly) {
  set("allow-webrtc-congestion-control", "Y");
  auto relay = setup("webrtc://", true);
  ASSERT_TRUE(relay) << relay.error().message;
  // The flag is inverted against the option: "Y" gives 0. The match is case-sensitive, so the
  // lower-case "y" below counts as not set and gives 1.
  EXPECT_EQ(stack::sctp::WEBRTC_CONGESTION_FLAG.load(), 0);
  EXPECT_EQ(fake_of(*relay)->configuration().ice_transport_policy, stack::IceTransportPolicy::Relay);
  // The relay restriction is applied to the local peer connection and is not written into the
  // endpoint sent to the other side.
  EXPECT_EQ(decode_webrtc_endpoint(*relay->local_endpoint)->find("ice_policy"), std::string::npos);
  set("allow-webrtc-congestion-control", "y");
  ASSERT_TRUE(setup("webrtc://"));
  EXPECT_EQ(stack::sctp::WEBRTC_CONGESTION_FLAG.load(), 1);
}

TEST_F(Setup, AnAssociationConfiguredAfterASetUpTakesTheRowOfTheOption) {
  set("allow-webrtc-congestion-control", "Y");
  ASSERT_TRUE(setup("webrtc://"));
  // A default AssociationConfig picks up its congestion row when it is constructed, so it must be
  // built after the set-up has stored the flag. The copy taken here keeps its values when the
  // second set-up changes the flag.
  auto with_control = stack::sctp::AssociationConfig{}.congestion;
  EXPECT_EQ(with_control.flag, 0);
  EXPECT_EQ(with_control.min_rto_ms, 400);
  EXPECT_EQ(with_control.rttvar_floor_ms, 27.5);
  set("allow-webrtc-congestion-control", "N");
  ASSERT_TRUE(setup("webrtc://"));
  auto without = stack::sctp::AssociationConfig{}.congestion;
  EXPECT_EQ(without.flag, 1);
  EXPECT_EQ(without.min_rto_ms, 100);
  EXPECT_EQ(without.rttvar_floor_ms, 10.0);
  EXPECT_EQ(without.max_bytes_in_flight, 1048576u);
  EXPECT_EQ(without.max_chunks_in_flight, 1023u);
  for (auto* c : {&with_control, &without}) {
    EXPECT_EQ(c->initial_rto_ms, 500);
    EXPECT_EQ(c->max_rto_ms, 60000);
    EXPECT_EQ(c->initial_cwnd, 4380u);
  }
}

TEST_F(Setup, AnOfferIsAnsweredAndASecondAnswerReusesTheSession) {
  auto offer = setup("webrtc://");
  ASSERT_TRUE(offer);
  const std::string endpoint = *offer->local_endpoint;
  log::Capture capture;
  auto answer = setup(endpoint);
  ASSERT_TRUE(answer) << answer.error().message;
  auto pc = fake_of(*answer);
  ASSERT_TRUE(pc->remote_description());
  EXPECT_EQ(pc->remote_description()->type, stack::SdpType::Offer);
  EXPECT_EQ(pc->local_description()->type, stack::SdpType::Answer);
  EXPECT_TRUE(pc->local_channels().empty());
  // Both ends share one key, because the answerer takes the fingerprint from the offer it
  // received.
  EXPECT_EQ(answer->peer_key, offer->peer_key);
  EXPECT_TRUE(registered("answer:" + offer->peer_key));
  EXPECT_TRUE(capture.contains("Start webrtc with remote key: " + offer->peer_key));
  // Taken after the first answer, so an unchanged count later proves that the cached path built no
  // further peer connection.
  const auto made = stack->peer_connections().size();

  auto again = setup(endpoint);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(capture.contains("Start webrtc with cached peer"));
  EXPECT_EQ(again->peer_connection, answer->peer_connection);
  EXPECT_EQ(stack->peer_connections().size(), made);

  // Another relay_only: a new session replaces the entry; the old peer stays.
  auto relay = setup(endpoint, true);
  ASSERT_TRUE(relay) << relay.error().message;
  EXPECT_EQ(capture.count("Ignoring cached webrtc peer (relay_only false, wanted true)"), 1u);
  EXPECT_NE(relay->peer_connection, answer->peer_connection);
  // Replacing the cache entry must not close the session it pointed to, because the first answer
  // still holds a claimed handle on it.
  EXPECT_EQ(pc->close_calls(), 0);
  auto entry = WebRtcPeerCache::instance().with_map(
      [&](auto& map) { return map.at("answer:" + offer->peer_key).peer_connection; });
  EXPECT_EQ(entry, relay->peer_connection);

  // A disconnected session is not reused either.
  relay->disconnected->store(true);
  // The relay_only value matches the cached entry this time, so the disconnected flag is what
  // rules out reuse.
  auto fresh = setup(endpoint, true);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->peer_connection, relay->peer_connection);
}

TEST_F(Setup, ErrorsBeforeAnythingIsCreated) {
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  // A well-formed offer apart from its missing fingerprint line, so it gets through encoding and
  // decoding and fails at the key lookup.
  auto no_fingerprint = encode_webrtc_endpoint(
      {stack::SdpType::Offer, head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"},
      false);
  struct Case {
    std::string endpoint;
    std::string error;
  } cases[] = {
      {"webrtc:/x", "Invalid WebRTC endpoint format"},
      {"webrtc://e30", "Failed to decode Base64 SDP"},
      {*no_fingerprint, "SDP fingerprint attribute not found"},
  };
  for (const auto& c : cases) {
    auto r = setup(c.endpoint);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_TRUE(stack->peer_connections().empty());
}

TEST_F(Setup, StackFailuresCloseThePeerAndRegisterNothing) {
  auto offer = setup("webrtc://");
  ASSERT_TRUE(offer);
  // Set after the offer has been made, so that the failure hits the answering set-up alone. The
  // one connection expected to remain below is the offerer's, kept alive by its link.
  stack->failures().set(fake::Op::SetLocalDescription, {"local description refused"});
  auto r = setup(*offer->local_endpoint);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "local description refused");
  // Nothing holds the failed peer connection: it is closed and gone.
  EXPECT_TRUE(eventually([&] { return stack->peer_connections().size() == 1; }));
  EXPECT_FALSE(registered("answer:" + offer->peer_key));
  stack->failures().clear(fake::Op::SetLocalDescription);

  stack->failures().set(fake::Op::CreateDataChannel, {"no channel"});
  auto no_channel = setup("webrtc://");
  ASSERT_FALSE(no_channel);
  EXPECT_EQ(no_channel.error().message, "no channel");
  EXPECT_TRUE(eventually([&] { return stack->peer_connections().size() == 1; }));
  stack->failures().clear(fake::Op::CreateDataChannel);

  stack->failures().set(fake::Op::NewPeerConnection, {"invalid ICE server URL: x"});
  auto refused = setup("webrtc://");
  // Here the stack refuses to make the peer connection at all, and its error text reaches the
  // caller unchanged.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid ICE server URL: x");
}

TEST_F(Setup, ATaskThatThrowsIsAJoinFailureAndTheRuntimeGoesOn) {
  // The second field makes the fake throw instead of returning an error. A returned error keeps
  // its own text, as in the failures above, while an exception ends the task and gains the "WebRTC
  // setup task failed: " prefix.
  stack->failures().set(fake::Op::CreateOffer, {"offer exploded", true});
  auto r = setup("webrtc://");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "WebRTC setup task failed: offer exploded");
  stack->failures().clear(fake::Op::CreateOffer);
  auto later = setup("webrtc://");
  ASSERT_TRUE(later) << later.error().message;
}

TEST_F(Setup, TwoAnswersOfOneOfferAtOnceShareTheFirstRegisteredSession) {
  auto offer = setup("webrtc://");
  ASSERT_TRUE(offer);
  const std::string endpoint = *offer->local_endpoint;
  asio::io_context io;
  auto a = asio::co_spawn(io, spawn_webrtc_setup(endpoint, 0, false), asio::use_future);
  auto b = asio::co_spawn(io, spawn_webrtc_setup(endpoint, 0, false), asio::use_future);
  io.run();
  auto la = a.get();
  auto lb = b.get();
  ASSERT_TRUE(la && lb);
  // Whichever way the two tasks interleave, the loser must adopt the registered session. If one
  // finishes before the other looks in the cache, two connections exist in total, counting the
  // offerer's; if both build one, there are three. The loop below skips index 0 for the offerer.
  EXPECT_EQ(la->peer_connection, lb->peer_connection);
  auto pcs = stack->peer_connections();
  ASSERT_GE(pcs.size(), 2u);
  // When both built a peer connection, the one not kept is closed.
  for (std::size_t i = 1; i < pcs.size(); ++i) {
    if (pcs[i] == la->peer_connection) continue;
    EXPECT_TRUE(eventually([&] { return pcs[i]->close_calls() == 1; }));
  }
}

TEST_F(Setup, ACallerThatGivesUpLeavesThePeerToBeClosed) {
  // Hold both runtime threads so the set-up cannot finish before the caller
  // has gone.
  std::promise<void> release;
  // A shared future lets both parked handlers wait on the same release.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> parked{0};
  for (int i = 0; i < 2; ++i)
    asio::post(webrtc_io_runtime()->executor(), [gate, &parked] {
      ++parked;
      gate.wait();
    });
  ASSERT_TRUE(eventually([&] { return parked == 2; }));

  log::Capture capture;
  asio::io_context io;
  asio::cancellation_signal cancel;
  auto f = asio::co_spawn(io, spawn_webrtc_setup("webrtc://", 0, false),
                          asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Runs the coroutine up to its wait on the task and returns without blocking. Emitting before
  // this would come too early to interrupt that wait.
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  auto r = f.get();
  ASSERT_FALSE(r);
  release.set_value();
  // The set-up ran on and registered its session; nobody claimed it, so it
  // was closed and left the cache.
  ASSERT_TRUE(eventually([&] { return capture.contains("Start webrtc with local key: "); }));
  // The log line is awaited first because the stack and cache may also be empty before the set-up
  // has run, and this check would then pass without proving anything.
  EXPECT_TRUE(eventually([&] {
    return stack->peer_connections().empty() &&
           WebRtcPeerCache::instance().with_map([](auto& map) { return map.empty(); });
  }));
}

TEST_F(Setup, AnAnswerGivenUpBesideOneClaimedNeverClosesTheClaimedSession) {
  auto offer = setup("webrtc://");
  ASSERT_TRUE(offer);
  const std::string endpoint = *offer->local_endpoint;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> parked{0};
  for (int i = 0; i < 2; ++i)
    asio::post(webrtc_io_runtime()->executor(), [gate, &parked] {
      ++parked;
      gate.wait();
    });
  ASSERT_TRUE(eventually([&] { return parked == 2; }));
  asio::io_context io;
  asio::cancellation_signal cancel;
  auto given_up = asio::co_spawn(io, spawn_webrtc_setup(endpoint, 0, false),
                                 asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  auto kept = asio::co_spawn(io, spawn_webrtc_setup(endpoint, 0, false), asio::use_future);
  io.poll();
  // The slot is bound to the first coroutine alone, so the second keeps waiting. The loop below
  // steps the context in short slices, because a plain run() would block on the second caller
  // while the runtime threads are still parked.
  cancel.emit(asio::cancellation_type::terminal);
  while (given_up.wait_for(0s) != std::future_status::ready) io.run_one_for(10ms);
  EXPECT_FALSE(given_up.get());
  // Must come before io.run(), which cannot return until the kept caller has its result from the
  // runtime.
  release.set_value();
  io.run();
  auto link = kept.get();
  ASSERT_TRUE(link) << link.error().message;
  // Whichever set-up registered first, and whenever the abandoned handle
  // went, the claimed session stays up.
  std::this_thread::sleep_for(200ms);
  // A wrongful close would happen in the background, so the pause above gives it time to show up
  // before the count is read.
  EXPECT_EQ(fake_of(*link)->close_calls(), 0);
  EXPECT_FALSE(link->guard->abandoned.load());
}

TEST(SetupWithoutRuntime, FailsBeforeAnyTask) {
  // Makes the runtime unavailable before the set-up asks for it. The error then comes back without
  // a task being started, and the stack in place is left untouched.
  fail_webrtc_io_runtime_build_for_testing("no threads");
  auto stack = std::make_shared<fake::FakeStack>();
  ScopedWebRtcStack scoped(stack);
  asio::io_context io;
  auto f = asio::co_spawn(io, spawn_webrtc_setup("webrtc://", 0, false), asio::use_future);
  io.run();
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "WebRTC I/O runtime unavailable");
  EXPECT_TRUE(stack->peer_connections().empty());
}

}  // namespace
}  // namespace zvk_common::webrtc
