/*
 * Runs pairs of transports inside one process and checks channels end to end: opening, whole
 * messages, back-pressure, closing and the settings taken at creation. Most tests use Ends, which
 * joins two DTLS transports by a memory path; the last one uses real ICE. Both sides and the
 * test's coroutines share one io_context, which moves only inside run_until(). Coroutines
 * therefore report through captured locals, and the test waits for those to change.
 */
#include "libs/zvk_common/src/webrtc/stack/sctp/sctp_transport.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/testing/ice_peers/ice_network.h"
#include "libs/testing/ice_peers/run_until.h"
#include "libs/testing/memory_path/memory_path.h"
#include "libs/zvk_common/src/webrtc/stack/ice/ice_transport.h"

namespace zvk_common::webrtc::stack::sctp {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using zvk_testing::ice_peers::run_until;

// co_spawn keeps the moved lambda, and so its captures, alive until the coroutine ends. What it
// captures by reference has to outlive the coroutine, and detached discards its result.
template <class F>
void spawn(asio::io_context& io, F f) {
  asio::co_spawn(io, std::move(f), asio::detached);
}

// io is declared first so that it is destroyed last, after the transports that run on its
// executor. The handlers capture this, so an Ends has to stay where it was built.
struct Ends {
  asio::io_context io;
  dtls::DtlsTransportPtr da, db;
  SctpTransportPtr a, b;  // a is the DTLS client
  std::vector<SctpChannelPtr> remote_b, remote_a;
  std::vector<SctpState> states_a, states_b;

  explicit Ends(zvk_testing::memory_path::MemoryPathOptions opts = {}, AssociationConfig cb = {}) {
    auto [pa, pb] = zvk_testing::memory_path::make_memory_path_pair(io.get_executor(), opts);
    auto ca = dtls::Certificate::generate(), cbert = dtls::Certificate::generate();
    da = *dtls::DtlsTransport::create(pa, *ca);
    db = *dtls::DtlsTransport::create(pb, *cbert);
    // The SCTP transports and their handlers are set up before DTLS starts, so no early channel or
    // state change is missed. Both certificates must exist by then too, as each side starts with
    // the other's fingerprint.
    a = SctpTransport::create(da, true);
    b = SctpTransport::create(db, false, cb);
    a->on_channel([this](SctpChannelPtr c) { remote_a.push_back(c); });
    b->on_channel([this](SctpChannelPtr c) { remote_b.push_back(c); });
    a->on_state([this](SctpState s, const std::string&) { states_a.push_back(s); });
    b->on_state([this](SctpState s, const std::string&) { states_b.push_back(s); });
    da->start(dtls::DtlsRole::Client, db->certificate()->fingerprint());
    db->start(dtls::DtlsRole::Server, da->certificate()->fingerprint());
  }
  bool connect() {
    return run_until(io, [&] { return a->state() == SctpState::Established && b->state() == SctpState::Established; },
                     10s);
  }
};

TEST(SctpTransport, ChannelsOverDtlsWriteReadAndClose) {
  Ends e;
  SctpChannelPtr ours;
  // Spawned before the association exists: open_channel() waits for it inside connect() below.
  spawn(e.io, [&]() -> asio::awaitable<void> {
    ChannelParams params{"bootstrap"};
    auto c = co_await e.a->open_channel(params);
    EXPECT_TRUE(c);
    if (c) ours = *c;
  });
  ASSERT_TRUE(e.connect());
  ASSERT_TRUE(run_until(e.io, [&] { return ours && e.remote_b.size() == 1; }, 5s));
  EXPECT_EQ(ours->id(), 0);
  EXPECT_EQ(e.remote_b[0]->params().label, "bootstrap");
  EXPECT_TRUE(e.remote_b[0]->params().ordered);

  std::vector<Bytes> got;
  bool ended = false;
  spawn(e.io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      // Each message has its own length and fill byte, so a lost, merged or reordered one shows in
      // the comparison. Together they make about 1.4 MB, more than the 1 MiB bound, so writes may
      // have to wait on the way.
      Bytes m(70000 + i, std::uint8_t(i));
      auto w = co_await ours->write(m);
      EXPECT_TRUE(w);
    }
    // An empty message must arrive as a message with no bytes, distinct from the end of the
    // channel, which reads as nullopt. It is the 21st and last entry in got.
    Bytes none;
    auto empty = co_await ours->write(none);
    EXPECT_TRUE(empty);
    // Closing right after the last write must not cut off queued messages: the reader still
    // expects all 21.
    ours->close();
  });
  spawn(e.io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await e.remote_b[0]->read();
      EXPECT_TRUE(r);
      if (!r || !*r) break;
      got.push_back((*r)->data);
    }
    ended = true;
  });
  ASSERT_TRUE(run_until(e.io, [&] { return ended; }, 20s));
  ASSERT_EQ(got.size(), 21u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], Bytes(70000 + i, std::uint8_t(i)));
  EXPECT_TRUE(got[20].empty());
  // Our side sees the end once the peer reset its direction too.
  std::optional<bool> our_end;
  // Nothing in this test closes the channel at b, so an end here shows that b's side resets its
  // own direction in answer.
  spawn(e.io, [&]() -> asio::awaitable<void> {
    auto r = co_await ours->read();
    our_end = r && !*r;
  });
  ASSERT_TRUE(run_until(e.io, [&] { return our_end.has_value(); }, 5s));
  EXPECT_TRUE(*our_end);
}

TEST(SctpTransport, WriteWaitsOverTheQueueBoundAndACancelledOneQueuesNothing) {
  AssociationConfig small;
  // A quarter of a MiB at b, well under one queue bound, so b stops taking data early and the rest
  // piles up at a.
  small.receive_window = 262144;
  Ends e({}, small);
  SctpChannelPtr ours;
  spawn(e.io, [&]() -> asio::awaitable<void> {
    ChannelParams params{"x"};
    auto c = co_await e.a->open_channel(params);
    ours = *c;
  });
  ASSERT_TRUE(e.connect());
  ASSERT_TRUE(run_until(e.io, [&] { return ours && e.remote_b.size() == 1; }, 5s));
  // Nobody reads at b: its window shuts and a's queue fills past 1 MiB.
  int written = 0;
  bool blocked_done = false;
  spawn(e.io, [&]() -> asio::awaitable<void> {
    Bytes m(200000, 1);
    // The amount is tested before each write, so none of these has to wait and the last one
    // carries the queue over the bound. Five messages make 1000000 bytes, still under 1048576; a
    // sixth would pass it, and what b's window takes in adds to the number needed.
    while (e.a->buffered_amount() <= kMaxQueuedUnsent) {
      auto w = co_await ours->write(m);
      EXPECT_TRUE(w);
      ++written;
    }
    blocked_done = true;
  });
  ASSERT_TRUE(run_until(e.io, [&] { return blocked_done; }, 5s));
  // Wait for b's window to shut, so that nothing more leaves a's queue.
  std::size_t queued = e.a->buffered_amount();
  // Samples every 100 ms, for at most 10 s, until two readings agree. The predicate that stays
  // false just lets the io_context run for that time.
  for (int i = 0; i < 100; ++i) {
    run_until(e.io, [] { return false; }, 100ms);
    if (e.a->buffered_amount() == queued) break;
    queued = e.a->buffered_amount();
  }
  EXPECT_GT(queued, kMaxQueuedUnsent);
  std::optional<bool> cancelled_ok;
  spawn(e.io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    Bytes m(1000, 2);
    // The operator takes whichever finishes first and cancels the other. Index 1 is the timer, so
    // the write was still waiting after 300 ms; index 0 would mean that it returned, even with an
    // error.
    auto r = co_await (ours->write(m) || t.async_wait(asio::use_awaitable));
    cancelled_ok = r.index() == 1;
  });
  ASSERT_TRUE(run_until(e.io, [&] { return cancelled_ok.has_value(); }, 5s));
  EXPECT_TRUE(*cancelled_ok) << "the write waited";
  // The window is shut and nothing drains, so a cancelled write that had queued its message would
  // show here as 1000 bytes more.
  EXPECT_EQ(e.a->buffered_amount(), queued) << "and queued nothing";
  // Reading drains it all, whole and in order.
  std::size_t total = 0, count = 0;
  // Each read gives its bytes back to b's window, which lets a send more, until every counted
  // write has arrived.
  spawn(e.io, [&]() -> asio::awaitable<void> {
    while (count < std::size_t(written)) {
      auto r = co_await e.remote_b[0]->read();
      if (!r || !*r) break;
      EXPECT_EQ((*r)->data.size(), 200000u);
      total += (*r)->data.size();
      ++count;
    }
  });
  ASSERT_TRUE(run_until(e.io, [&] { return count == std::size_t(written); }, 20s));
  EXPECT_EQ(total, 200000u * written);
}

TEST(SctpTransport, CloseNotifyEndsThePeersAssociation) {
  Ends e;
  SctpChannelPtr ours;
  spawn(e.io, [&]() -> asio::awaitable<void> {
    ChannelParams params{"x"};
    auto c = co_await e.a->open_channel(params);
    ours = *c;
  });
  ASSERT_TRUE(e.connect());
  ASSERT_TRUE(run_until(e.io, [&] { return e.remote_b.size() == 1; }, 5s));
  std::optional<bool> end_read;
  // The read is already spawned when DTLS closes, so this also checks that a waiting reader is
  // woken with the end of the channel and not with an error.
  spawn(e.io, [&]() -> asio::awaitable<void> {
    auto r = co_await e.remote_b[0]->read();
    end_read = r && !*r;
  });
  // Closes DTLS underneath a's association without an SCTP shutdown first, so b has to learn of
  // the end from its own DTLS state.
  e.da->close();
  ASSERT_TRUE(run_until(e.io, [&] { return e.b->state() == SctpState::Closed && end_read; }, 5s));
  EXPECT_TRUE(*end_read);
  ASSERT_FALSE(e.states_b.empty());
  EXPECT_EQ(e.states_b.back(), SctpState::Closed);
}

TEST(SctpTransport, ReadsTheCongestionFlagWhenMade) {
  for (std::uint8_t flag : {0, 1}) {
    WEBRTC_CONGESTION_FLAG = flag;
    Ends e;
    // Both associations were made in the Ends constructor, but the handshake has yet to run.
    // Flipping the global here would show up in the stats below if it were read any later.
    WEBRTC_CONGESTION_FLAG = 1 - flag;  // later changes do not reach it
    ASSERT_TRUE(e.connect());
    EXPECT_EQ(e.a->stats().flag, flag);
    EXPECT_EQ(e.b->stats().min_rto_ms, flag ? 100 : 400);
  }
  // The flag is global to the process, so it is set back to 1 for the tests that follow.
  WEBRTC_CONGESTION_FLAG = 1;
}

TEST(SctpTransportLive, DataChannelsOverARealIcePairInBothRoles) {
  ZVK_NEED_ICE_NETWORK();
  // Swaps the DTLS roles while the ICE roles stay put: ia's side is the client in the first round
  // and the server in the second.
  for (bool controlling_is_client : {true, false}) {
    asio::io_context io;
    ice::IceConfig config;
    config.address_filter = [](const asio::ip::address& a) { return a.is_v4(); };
    auto ia = ice::IceTransport::create(io.get_executor(), true, config);
    auto ib = ice::IceTransport::create(io.get_executor(), false, config);
    std::vector<std::string> ca, cb;
    bool ga = false, gb = false;
    // A candidate without a value marks the end of gathering. Both sides gather fully before
    // anything is exchanged, so the strings can be handed over in one go.
    ia->on_local_candidate([&](std::optional<std::string> c) { c ? ca.push_back(*c) : void(ga = true); });
    ib->on_local_candidate([&](std::optional<std::string> c) { c ? cb.push_back(*c) : void(gb = true); });
    auto da = *dtls::DtlsTransport::create(ia, *dtls::Certificate::generate());
    auto db = *dtls::DtlsTransport::create(ib, *dtls::Certificate::generate());
    auto& client = controlling_is_client ? da : db;
    auto& server = controlling_is_client ? db : da;
    auto sc = SctpTransport::create(client, true);
    auto ss = SctpTransport::create(server, false);
    std::vector<SctpChannelPtr> remote;
    ss->on_channel([&](SctpChannelPtr c) { remote.push_back(c); });
    ia->gather();
    ib->gather();
    ASSERT_TRUE(run_until(io, [&] { return ga && gb; }, 5s));
    ia->set_remote_credentials(ib->local_credentials());
    ib->set_remote_credentials(ia->local_credentials());
    for (auto& c : cb) ASSERT_TRUE(ia->add_remote_candidate(c));
    for (auto& c : ca) ASSERT_TRUE(ib->add_remote_candidate(c));
    client->start(dtls::DtlsRole::Client, server->certificate()->fingerprint());
    server->start(dtls::DtlsRole::Server, client->certificate()->fingerprint());
    SctpChannelPtr ours;
    spawn(io, [&]() -> asio::awaitable<void> {
      ChannelParams params{"bootstrap"};
      auto c = co_await sc->open_channel(params);
      EXPECT_TRUE(c);
      if (c) ours = *c;
    });
    ASSERT_TRUE(run_until(io, [&] { return ours && remote.size() == 1; }, 10s));
    std::vector<Bytes> got;
    spawn(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 5; ++i) {
        // The sizes run from 262144 down to 262140. The first four add up to 1048570, just within
        // the queue bound, so even the fifth write need not wait for room.
        Bytes m(262144 - i, std::uint8_t(i));
        auto w = co_await ours->write(m);
        EXPECT_TRUE(w);
      }
    });
    spawn(io, [&]() -> asio::awaitable<void> {
      while (got.size() < 5) {
        auto r = co_await remote[0]->read();
        if (!r || !*r) break;
        got.push_back((*r)->data);
      }
    });
    ASSERT_TRUE(run_until(io, [&] { return got.size() == 5; }, 20s));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i], Bytes(262144 - i, std::uint8_t(i)));
    // A graceful end: SHUTDOWN, then close_notify.
    sc->shutdown();
    ASSERT_TRUE(run_until(io, [&] { return ss->state() == SctpState::Closed && sc->state() == SctpState::Closed; }, 10s));
    // The DTLS close is posted after the association has closed, so it needs a wait of its own.
    ASSERT_TRUE(run_until(io, [&] { return server->state() == dtls::DtlsState::Closed; }, 5s));
    ia->close();
    ib->close();
    // Lets the handlers left over from closing run while the locals they captured by reference
    // still exist.
    run_until(io, [] { return false; }, 50ms);
  }
}

}  // namespace
}  // namespace zvk_common::webrtc::stack::sctp
