/*
 * Runs pairs of transports against each other on one io_context, over in-memory paths and over a
 * real ICE pair. Each Side owns a transport and records the data, states and error text its
 * handlers report, while run_until drives the loop until a condition holds or time runs out. The
 * cases cover the handshake under loss, closing from either end, a fingerprint that does not
 * match, and both pairings of ICE and DTLS roles.
 */
#include "libs/zvk_common/src/webrtc/stack/dtls/transport.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "libs/testing/ice_peers/ice_network.h"
#include "libs/testing/ice_peers/run_until.h"
#include "libs/testing/memory_path/memory_path.h"
#include "libs/zvk_common/src/webrtc/stack/ice/ice_transport.h"

namespace zvk_common::webrtc::stack::dtls {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using zvk_testing::ice_peers::run_until;

// The handlers capture this, so a Side must stay at one address while its transport can still call
// them.
struct Side {
  DtlsTransportPtr t;
  std::vector<Bytes> data;
  std::vector<DtlsState> states;
  std::string error;

  explicit Side(ice::DatagramPathPtr path) {
    auto cert = Certificate::generate();
    EXPECT_TRUE(cert);
    auto r = DtlsTransport::create(std::move(path), *cert);
    EXPECT_TRUE(r);
    t = *r;
    t->on_data([this](ByteView b) { data.emplace_back(b.begin(), b.end()); });
    t->on_state([this](DtlsState s, const std::string& e) {
      states.push_back(s);
      // Connected and Closed arrive with an empty text, so an earlier failure text is kept.
      if (!e.empty()) error = e;
    });
  }
  // Looks at the latest state only; earlier ones remain in states.
  bool is(DtlsState s) const { return !states.empty() && states.back() == s; }
};

void start_pair(Side& client, Side& server) {
  client.t->start(DtlsRole::Client, server.t->certificate()->fingerprint());
  server.t->start(DtlsRole::Server, client.t->certificate()->fingerprint());
}

TEST(DtlsTransport, HandshakeDataAndCloseNotifyOverAMemoryPath) {
  asio::io_context io;
  zvk_testing::memory_path::MemoryPathOptions opts;
  opts.loss = 0.1;
  opts.min_delay = 1ms;
  opts.max_delay = 5ms;
  auto [pa, pb] = zvk_testing::memory_path::make_memory_path_pair(io.get_executor(), opts);
  Side a(pa), b(pb);
  // The server hears of its remote only after the client's first flight came.
  a.t->start(DtlsRole::Client, b.t->certificate()->fingerprint());
  // The condition never holds, so this just lets the loop run for 50 ms while b has no role yet.
  run_until(io, [] { return false; }, 50ms);
  b.t->start(DtlsRole::Server, a.t->certificate()->fingerprint());
  ASSERT_TRUE(run_until(io, [&] { return a.is(DtlsState::Connected) && b.is(DtlsState::Connected); }, 20s));
  EXPECT_EQ(*a.t->remote_fingerprint(), b.t->certificate()->fingerprint());
  const Bytes hello = {1, 2, 3};
  // DTLS does not resend application data, so a lost record is sent anew: 50 tries of up to 100
  // ms, five seconds at most.
  for (int i = 0; i < 50 && b.data.empty(); ++i) {
    ASSERT_TRUE(a.t->send(hello));
    run_until(io, [&] { return !b.data.empty(); }, 100ms);
  }
  ASSERT_FALSE(b.data.empty());
  EXPECT_EQ(b.data[0], hello);
  EXPECT_FALSE(a.t->send(Bytes(1200, 0))) << "records stay within 1200 bytes";
  // Only a is awaited, since the close_notify to b can be lost like any other datagram.
  a.t->close();
  ASSERT_TRUE(run_until(io, [&] { return a.is(DtlsState::Closed); }, 2s));
}

TEST(DtlsTransport, CloseNotifyEndsThePeer) {
  asio::io_context io;
  auto [pa, pb] = zvk_testing::memory_path::make_memory_path_pair(io.get_executor());
  Side a(pa), b(pb);
  start_pair(a, b);
  ASSERT_TRUE(run_until(io, [&] { return a.is(DtlsState::Connected) && b.is(DtlsState::Connected); }, 10s));
  b.t->close();
  // a never calls close(); it can learn of the end only from b's close_notify.
  ASSERT_TRUE(run_until(io, [&] { return a.is(DtlsState::Closed); }, 5s));
  EXPECT_FALSE(a.t->send(Bytes{1}));
}

TEST(DtlsTransport, WrongRemoteFingerprintFailsWithNoDataPassed) {
  for (bool client_wrong : {true, false}) {
    asio::io_context io;
    auto [pa, pb] = zvk_testing::memory_path::make_memory_path_pair(io.get_executor());
    Side a(pa), b(pb);
    auto other = Certificate::generate();
    ASSERT_TRUE(other);
    Fingerprint wrong = (*other)->fingerprint();
    a.t->start(DtlsRole::Client, client_wrong ? wrong : b.t->certificate()->fingerprint());
    b.t->start(DtlsRole::Server, client_wrong ? a.t->certificate()->fingerprint() : wrong);
    // The bad side is the one given the wrong fingerprint, not the owner of an odd certificate:
    // with client_wrong, a expects wrong but meets b's real one.
    Side& bad = client_wrong ? a : b;
    Side& good = client_wrong ? b : a;
    ASSERT_TRUE(run_until(io, [&] { return bad.is(DtlsState::Failed); }, 10s));
    Fingerprint real = (client_wrong ? b : a).t->certificate()->fingerprint();
    EXPECT_EQ(bad.error, "DTLS fingerprint mismatch (expected " + wrong.text() + ", got " + real.text() + ")");
    // The side that was right may have finished its handshake; what it sends never arrives.
    (void)good.t->send(Bytes{9, 9});
    run_until(io, [] { return false; }, 300ms);
    EXPECT_TRUE(bad.data.empty());
    EXPECT_FALSE(bad.t->send(Bytes{1}));
    EXPECT_TRUE(good.data.empty());
    // is() reads the latest state, so a good side that was Connected for a moment still passes
    // once a later state follows.
    EXPECT_FALSE(good.is(DtlsState::Connected)) << "the failing side told its peer";
  }
}

TEST(DtlsTransportLive, BothRolesOverARealIcePair) {
  ZVK_NEED_ICE_NETWORK();
  for (bool controlling_is_client : {true, false}) {
    asio::io_context io;
    ice::IceConfig config;
    config.address_filter = [](const asio::ip::address& a) { return a.is_v4(); };
    auto ia = ice::IceTransport::create(io.get_executor(), true, config);
    auto ib = ice::IceTransport::create(io.get_executor(), false, config);
    std::vector<std::string> ca, cb;
    bool ga = false, gb = false;
    // An empty candidate marks the end of gathering; void() gives both branches of the conditional
    // the same type.
    ia->on_local_candidate([&](std::optional<std::string> c) { c ? ca.push_back(*c) : void(ga = true); });
    ib->on_local_candidate([&](std::optional<std::string> c) { c ? cb.push_back(*c) : void(gb = true); });
    Side a(ia), b(ib);
    ia->gather();
    ib->gather();
    ASSERT_TRUE(run_until(io, [&] { return ga && gb; }, 5s));
    ia->set_remote_credentials(ib->local_credentials());
    ib->set_remote_credentials(ia->local_credentials());
    for (auto& c : cb) ASSERT_TRUE(ia->add_remote_candidate(c));
    for (auto& c : ca) ASSERT_TRUE(ib->add_remote_candidate(c));
    Side& client = controlling_is_client ? a : b;
    Side& server = controlling_is_client ? b : a;
    client.t->start(DtlsRole::Client, server.t->certificate()->fingerprint());
    server.t->start(DtlsRole::Server, client.t->certificate()->fingerprint());
    ASSERT_TRUE(run_until(io, [&] { return a.is(DtlsState::Connected) && b.is(DtlsState::Connected); }, 10s));
    // Different sizes and fill bytes make the two directions distinguishable, and 1100 stays under
    // the 1200-byte limit tested above.
    ASSERT_TRUE(client.t->send(Bytes(1100, 7)));
    ASSERT_TRUE(server.t->send(Bytes(10, 8)));
    ASSERT_TRUE(run_until(io, [&] { return !a.data.empty() && !b.data.empty(); }, 5s));
    EXPECT_EQ(server.data[0], Bytes(1100, 7));
    EXPECT_EQ(client.data[0], Bytes(10, 8));
    client.t->close();
    ASSERT_TRUE(run_until(io, [&] { return server.is(DtlsState::Closed); }, 5s));
    ia->close();
    ib->close();
    // Lets work queued by close() finish while the locals captured by reference still exist.
    run_until(io, [] { return false; }, 50ms);
  }
}

}  // namespace
}  // namespace zvk_common::webrtc::stack::dtls
