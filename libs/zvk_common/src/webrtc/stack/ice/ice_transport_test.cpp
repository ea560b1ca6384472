/*
 * Runs IceTransport on real sockets against another IceTransport, a local coturn, scripted STUN
 * servers and an aioice peer process. The common path is to gather, wait for the end of gathering,
 * exchange credentials and candidates, wait for Connected, send datagrams and close. Most tests
 * drive one io_context from the test itself through run_until, so the handlers fill a Side's
 * fields between two checks of a condition and need no lock. One test runs the context on two
 * threads instead and guards what it collects with a mutex. After close() several tests run the
 * context a little longer, because closing leaves work for it to finish.
 */
#include "libs/zvk_common/src/webrtc/stack/ice/ice_transport.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <thread>

#include "libs/testing/ice_peers/aioice_peer.h"
#include "libs/testing/ice_peers/ice_network.h"
#include "libs/testing/ice_peers/run_until.h"
#include "libs/testing/ice_peers/scripted_stun.h"
#include "libs/testing/net/daemons.h"
#include "libs/testing/net/pki.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/log/log.h"

namespace zvk_common::webrtc::stack::ice {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// One side: its transport, the candidates it announced, what it saw.
struct Side {
  std::shared_ptr<IceTransport> t;
  std::vector<std::string> candidates;
  bool gathered = false;
  std::vector<PathState> states;
  std::vector<Bytes> data;

  // The handlers capture this, so a Side must stay where it was built: a copy or a move would
  // leave them writing to the old object. They are all set before gather(), which the transport
  // requires for the candidate handler.
  Side(asio::io_context& io, bool controlling, IceConfig config) {
    t = IceTransport::create(io.get_executor(), controlling, std::move(config));
    t->on_local_candidate([this](std::optional<std::string> c) {
      // An empty optional is not a candidate but the mark that gathering is over, so it sets the
      // flag that the tests wait for.
      if (c) candidates.push_back(*c);
      else gathered = true;
    });
    t->on_state([this](PathState s) { states.push_back(s); });
    // The span only views the datagram during the call, so the bytes are copied for the checks
    // made later.
    t->on_receive([this](std::span<const std::uint8_t> b) { data.emplace_back(b.begin(), b.end()); });
    t->gather();
  }
};

bool run_until(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return zvk_testing::ice_peers::run_until(io, done, limit, 10ms);
}

// Hands over what has been gathered so far, so both sides must have finished gathering: a
// candidate found later would not reach the other one. A failed ASSERT returns from this function
// only, and the calling test goes on.
void introduce(Side& a, Side& b) {
  a.t->set_remote_credentials(b.t->local_credentials());
  b.t->set_remote_credentials(a.t->local_credentials());
  for (const auto& c : b.candidates) ASSERT_TRUE(a.t->add_remote_candidate(c).has_value()) << c;
  for (const auto& c : a.candidates) ASSERT_TRUE(b.t->add_remote_candidate(c).has_value()) << c;
}

// With no server in the list, gathering yields host candidates only, from the addresses that the
// filter lets through.
IceConfig only(std::function<bool(const asio::ip::address&)> filter) {
  IceConfig c;
  c.address_filter = std::move(filter);
  return c;
}

TEST(IceTransportLive, TwoAgentsConnectOnLoopbackOverEachFamily) {
  ZVK_NEED_ICE_NETWORK();
  struct Case {
    const char* name;
    std::function<bool(const asio::ip::address&)> filter;
  } cases[] = {
      {"ipv4", [](const asio::ip::address& a) { return a.is_v4(); }},
      {"ipv6", [](const asio::ip::address& a) { return a.is_v6() && !a.to_v6().is_link_local(); }},
      {"link-local", [](const asio::ip::address& a) { return a.is_v6() && a.to_v6().is_link_local(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Side a(io, true, only(c.filter));
    Side b(io, false, only(c.filter));
    ASSERT_TRUE(run_until(io, [&] { return a.gathered && b.gathered; }, 5s));
    // Without this check an empty list would make introduce() do nothing, and the mistake would
    // only show as a ten-second wait for Connected.
    ASSERT_FALSE(a.candidates.empty());
    introduce(a, b);
    ASSERT_TRUE(run_until(io, [&] {
      return a.t->state() == PathState::Connected && b.t->state() == PathState::Connected;
    }, 10s));
    // The first byte, 0x17, is outside the 0 to 3 that can open a STUN message, so the receiver
    // can tell this datagram from an ICE check on the same socket.
    const Bytes hello{0x17, 0xfe, 0xfd, 9, 9};
    a.t->send(hello);
    b.t->send(hello);
    ASSERT_TRUE(run_until(io, [&] { return a.data.size() == 1 && b.data.size() == 1; }, 5s));
    EXPECT_EQ(a.data[0], hello);
    auto pair = a.t->selected_pair();
    ASSERT_TRUE(pair);
    // Works in both directions: the ipv4 case demands an IPv4 address, the two others demand one
    // that is not.
    EXPECT_EQ(pair->first.address.address().is_v4(), std::string(c.name) == "ipv4");
    EXPECT_EQ(c.filter(pair->first.address.address()), true);
    // The handler hears the state the transport starts in, not only later changes, so New comes
    // first.
    EXPECT_EQ(a.states.front(), PathState::New);
    a.t->close();
    b.t->close();
    // The Closed report arrives through the handler, so the context has to run again after close()
    // before it can be seen.
    ASSERT_TRUE(run_until(io, [&] { return a.states.back() == PathState::Closed; }, 2s));
  }
}

TEST(IceTransportLive, HostGatheringAndTheLinkLocalFilter) {
  ZVK_NEED_ICE_NETWORK();
  // A set of bare addresses: ports and priorities drop out, and an address carried by several
  // candidates counts once.
  auto addresses_of = [](const std::vector<std::string>& texts) {
    std::set<std::string> out;
    for (const auto& t : texts) out.insert(parse_candidate(t)->address.address().to_string());
    return out;
  };
  asio::io_context io;
  Side open(io, true, IceConfig{});
  // The filter the WebRTC set-up installs: IPv6 link-local addresses dropped.
  Side filtered(io, true, only([](const asio::ip::address& a) { return !(a.is_v6() && a.to_v6().is_link_local()); }));
  ASSERT_TRUE(run_until(io, [&] { return open.gathered && filtered.gathered; }, 5s));
  auto all = addresses_of(open.candidates);
  // This guards the check on the filtered side: fe80::1 missing there proves something about the
  // filter only if the unfiltered side did gather it.
  EXPECT_TRUE(all.count("fe80::1")) << ::testing::PrintToString(open.candidates);
  auto some = addresses_of(filtered.candidates);
  EXPECT_FALSE(some.count("fe80::1"));
  EXPECT_TRUE(some.count("127.0.0.2"));
  EXPECT_TRUE(some.count("2001:db8::1"));
  for (const auto& t : open.candidates) {
    auto c = parse_candidate(t);
    ASSERT_TRUE(c.has_value()) << t;
    EXPECT_EQ(c->type, CandidateType::Host);
    // Writing the parsed candidate back must give the same text, so neither parsing nor printing
    // loses or reorders a field.
    EXPECT_EQ(c->to_string(), t);
  }
}

}  // namespace
}  // namespace zvk_common::webrtc::stack::ice

namespace zvk_common::webrtc::stack::ice {
namespace {

IceConfig with_servers(std::vector<IceServer> servers, TransportPolicy policy = TransportPolicy::All) {
  IceConfig c;
  c.servers = std::move(servers);
  c.policy = policy;
  c.address_filter = [](const asio::ip::address& a) { return a.is_v4(); };
  return c;
}

// Texts that do not parse are passed over, so an empty result means that no readable candidate has
// this type.
std::vector<Candidate> of_type(const Side& s, CandidateType type) {
  std::vector<Candidate> out;
  for (const auto& t : s.candidates)
    if (auto c = parse_candidate(t); c && c->type == type) out.push_back(*c);
  return out;
}

// The order of the members matters: the directory is made first because the CA and the daemon use
// it, and it is destroyed last, after the daemon has been released. The certificate spec decides
// which names the TLS port presents.
struct Coturn {
  zvk_testing::TempDir dir;
  zvk_testing::pki::TestCa ca{dir.path(), "turn"};
  std::unique_ptr<zvk_testing::daemons::Daemon> daemon;
  Coturn(zvk_testing::pki::CertSpec spec = {}) {
    auto cert = ca.issue("turn", spec);
    daemon = zvk_testing::daemons::start_coturn(
        dir.path(), {.user = {"user", "secret"}, .cert_file = cert.cert_file, .key_file = cert.key_file});
  }
};

TEST(IceTransportLive, RelayOverUdpAndTls) {
  ZVK_NEED_ICE_NETWORK();
  Coturn coturn;
  // OpenSSL takes its default roots from this variable. The config leaves its tls field unset, so
  // the built-in TLS has to find the test CA this way for the "turns:" case to verify.
  zvk_testing::ScopedEnv roots("SSL_CERT_FILE", coturn.ca.ca_file());
  asio::thread_pool blocking(1);
  for (const char* url : {"turn:127.0.0.1:3478", "turns:127.0.0.1:5349"}) {
    SCOPED_TRACE(url);
    asio::io_context io;
    IceConfig config = with_servers({{{url}, "user", "secret"}});
    config.blocking_executor = blocking.get_executor();
    Side s(io, true, config);
    ASSERT_TRUE(run_until(io, [&] { return s.gathered; }, 10s));
    auto relays = of_type(s, CandidateType::Relay);
    // One allocation for each IPv4 host socket (127.0.0.1 and 127.0.0.2).
    ASSERT_EQ(relays.size(), of_type(s, CandidateType::Host).size()) << ::testing::PrintToString(s.candidates);
    ASSERT_FALSE(relays.empty());
    for (const auto& r : relays) EXPECT_EQ(r.address.address().to_string(), "127.0.0.1");
    // coturn maps us to our own address: that reflexive candidate is redundant.
    EXPECT_TRUE(of_type(s, CandidateType::ServerReflexive).empty());
    s.t->close();
    io.run_for(100ms);
  }
}

TEST(IceTransportLive, RefusedOrUnverifiedRelayGivesNoCandidateAndAWarning) {
  ZVK_NEED_ICE_NETWORK();
  Coturn coturn({.common_name = "other.test", .dns = {"other.test"}, .ips = {}});
  zvk_testing::ScopedEnv roots("SSL_CERT_FILE", coturn.ca.ca_file());
  struct Case {
    IceServer server;
    std::string warning;
  } cases[] = {
      {{{"turn:127.0.0.1:3478"}, "user", "wrong"}, "TURN server turn:127.0.0.1:3478 refused the allocation: 401"},
      {{{"turns:127.0.0.1:5349"}, "user", "secret"},
       "TURN server turns:127.0.0.1:5349 unreachable over TLS: certificate verify failed"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, opened before gathering starts, so the warning of one case
    // cannot satisfy the check of the next.
    log::Capture capture;
    asio::io_context io;
    Side s(io, true, with_servers({c.server}));
    // Gathering must reach its end even though its only server failed; a failed server costs its
    // candidates and nothing else.
    ASSERT_TRUE(run_until(io, [&] { return s.gathered; }, 10s));
    EXPECT_TRUE(of_type(s, CandidateType::Relay).empty());
    EXPECT_TRUE(capture.contains(c.warning)) << c.warning;
    s.t->close();
    io.run_for(50ms);
  }
}

TEST(IceTransportLive, RelayOnlyAgentsConnectThroughCoturn) {
  ZVK_NEED_ICE_NETWORK();
  Coturn coturn;
  asio::io_context io;
  // Under the Relay policy host candidates are not announced, so both sides can only meet through
  // their coturn allocations.
  auto config = [] { return with_servers({{{"turn:127.0.0.1:3478"}, "user", "secret"}}, TransportPolicy::Relay); };
  Side a(io, true, config());
  Side b(io, false, config());
  ASSERT_TRUE(run_until(io, [&] { return a.gathered && b.gathered; }, 10s));
  for (const Side* s : {&a, &b}) {
    ASSERT_FALSE(s->candidates.empty());
    for (const auto& t : s->candidates) EXPECT_EQ(parse_candidate(t)->type, CandidateType::Relay) << t;
  }
  introduce(a, b);
  ASSERT_TRUE(run_until(io, [&] {
    return a.t->state() == PathState::Connected && b.t->state() == PathState::Connected;
  }, 15s));
  for (int i = 0; i < 3; ++i) a.t->send(Bytes{0x17, static_cast<std::uint8_t>(i)});
  ASSERT_TRUE(run_until(io, [&] { return b.data.size() == 3; }, 5s));
  a.t->close();
  b.t->close();
  // close() hands the allocation back with a message to the server, and that message needs the
  // context to run before it can leave.
  io.run_for(300ms);
  // coturn writes its log a little later than it acts.
  std::string log;
  // A TURN refresh with a lifetime of 0 deletes the allocation, so this entry shows that close()
  // released it rather than leaving it to expire.
  const std::string last_refresh = "refreshed, realm=<pelmora.test>, username=<user>, lifetime=0";
  // Reads the log up to 100 times with 50 ms between reads, about 5 s in all. The assignment in
  // the condition keeps the last text read for the three checks below.
  for (int i = 0; i < 100 && (log = coturn.daemon->log()).find(last_refresh) == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(log.find("CREATE_PERMISSION processed, success"), std::string::npos);
  EXPECT_NE(log.find("CHANNEL_BIND processed, success"), std::string::npos);
  EXPECT_NE(log.find(last_refresh), std::string::npos) << log;
}

}  // namespace
}  // namespace zvk_common::webrtc::stack::ice

namespace zvk_common::webrtc::stack::ice {
namespace {

using zvk_testing::ice_peers::AioicePeer;

// Our transport against an aioice peer: exchange credentials and
// candidates, connect, and have the peer echo datagrams.
void connect_with_aioice(bool we_control, bool relay_only) {
  zvk_testing::TempDir dir;
  // Declared before the peer and our side so that it is destroyed after them; it stays empty
  // unless the relay is wanted, and then no daemon is started.
  std::unique_ptr<Coturn> coturn;
  std::vector<std::string> args;
  // ICE wants one controlling agent, so the peer is given the role that we do not take.
  if (!we_control) args.push_back("--controlling");
  IceConfig config;
  if (relay_only) {
    coturn = std::make_unique<Coturn>();
    args.insert(args.end(), {"--turn", "127.0.0.1:3478", "--turn-user", "user", "--turn-password", "secret",
                             "--relay-only", "--ipv4-only"});
    config = with_servers({{{"turn:127.0.0.1:3478"}, "user", "secret"}}, TransportPolicy::Relay);
  }
  AioicePeer peer(args, dir / "aioice.log");
  Credentials remote;
  std::vector<std::string> remote_candidates;
  // Collects the peer's description line by line until it says "gathered". The offsets are the
  // lengths of the prefixes: 6 for "ufrag ", 4 for "pwd " and 10 for "candidate ". The reads
  // block, which does no harm because our own io_context does not exist yet.
  for (;;) {
    auto line = peer.read_line(20s);
    ASSERT_TRUE(line) << peer.log();
    if (*line == "gathered") break;
    if (line->starts_with("ufrag ")) remote.ufrag = line->substr(6);
    if (line->starts_with("pwd ")) remote.pwd = line->substr(4);
    if (line->starts_with("candidate ")) remote_candidates.push_back(line->substr(10));
  }
  ASSERT_FALSE(remote_candidates.empty());
  asio::io_context io;
  Side s(io, we_control, config);
  ASSERT_TRUE(run_until(io, [&] { return s.gathered; }, 10s));
  if (relay_only) {
    for (const auto& t : s.candidates) EXPECT_EQ(parse_candidate(t)->type, CandidateType::Relay) << t;
  }
  peer.write_line("ufrag " + s.t->local_credentials().ufrag);
  peer.write_line("pwd " + s.t->local_credentials().pwd);
  for (const auto& c : s.candidates) peer.write_line("candidate " + c);
  peer.write_line("end");
  s.t->set_remote_credentials(remote);
  for (const auto& c : remote_candidates) ASSERT_TRUE(s.t->add_remote_candidate(c).has_value()) << c;
  std::optional<std::string> peer_said;
  ASSERT_TRUE(run_until(io, [&] {
    // A wait of 0 ms only polls, so the condition does not hold up the io_context that must keep
    // answering checks. The line is kept once it has been read, since another read would look for
    // the next one.
    if (!peer_said) peer_said = peer.read_line(0ms);
    return peer_said && s.t->state() == PathState::Connected;
  }, 30s)) << (peer_said ? *peer_said : "peer silent") << "\n" << peer.log();
  ASSERT_TRUE(peer_said->starts_with("connected")) << *peer_said;
  // Connecting must not have switched the roles: we still hold the one we were created with.
  EXPECT_EQ(s.t->controlling(), we_control);
  for (std::uint8_t i = 0; i < 5; ++i) s.t->send(Bytes{0x17, i, 0xAA});
  ASSERT_TRUE(run_until(io, [&] { return s.data.size() >= 5; }, 10s)) << peer.log();
  // The second byte counts the datagrams, so this shows that the first one sent was also the first
  // one echoed.
  EXPECT_EQ(s.data[0], (Bytes{0x17, 0, 0xAA}));
  s.t->close();
  io.run_for(100ms);
}

TEST(IceTransportLive, AioiceConnectsInEitherRoleAndEchoes) {
  ZVK_NEED_ICE_NETWORK();
  ZVK_NEED(zvk_testing::ice_peers::aioice_available(), "needs python3-aioice");
  for (bool we_control : {true, false}) {
    SCOPED_TRACE(we_control);
    connect_with_aioice(we_control, false);
  }
}

TEST(IceTransportLive, RelayOnlyWithAioice) {
  ZVK_NEED_ICE_NETWORK();
  ZVK_NEED(zvk_testing::ice_peers::aioice_available(), "needs python3-aioice");
  connect_with_aioice(true, true);
}

}  // namespace
}  // namespace zvk_common::webrtc::stack::ice

namespace zvk_common::webrtc::stack::ice {
namespace {

TEST(IceTransportLive, ReflexiveCandidatesAndOneEndOfGathering) {
  ZVK_NEED_ICE_NETWORK();
  // Maps every request to 203.0.113.5, keeping the port.
  zvk_testing::ice_peers::ScriptedStunServer mapping(
      Endpoint(asio::ip::make_address("127.0.0.1"), 0), [](const Endpoint& from, const Bytes& request) {
        return std::vector<Bytes>{zvk_testing::ice_peers::ScriptedStunServer::binding_success(
            request, Endpoint(asio::ip::make_address("203.0.113.5"), from.port()))};
      });
  // Receives requests and answers with nothing, which leaves only the time-out to finish this
  // server.
  zvk_testing::ice_peers::ScriptedStunServer silent(Endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                                    [](const Endpoint&, const Bytes&) { return std::vector<Bytes>{}; });
  zvk_testing::TempDir dir;
  auto coturn = zvk_testing::daemons::start_coturn(dir.path(), {.user = {"user", "secret"}});
  asio::thread_pool blocking(1);
  asio::io_context io;
  // Each server covers a different outcome: the first is given by name and needs the resolver, the
  // second returns an address that adds nothing, and the third does not reply.
  IceConfig config = with_servers({
      {{"stun:localhost:" + std::to_string(mapping.endpoint().port())}, "", ""},
      {{"stun:127.0.0.1:3478"}, "", ""},  // coturn: maps to the base itself
      {{"stun:127.0.0.1:" + std::to_string(silent.endpoint().port())}, "", ""},
  });
  config.blocking_executor = blocking.get_executor();
  config.server_timeout = 1500ms;
  int ends = 0;
  std::vector<std::string> texts;
  auto t = IceTransport::create(io.get_executor(), true, config);
  t->on_local_candidate([&](std::optional<std::string> c) {
    if (c) texts.push_back(*c);
    else ++ends;
  });
  const auto start = std::chrono::steady_clock::now();
  t->gather();
  ASSERT_TRUE(run_until(io, [&] { return ends > 0; }, 10s));
  // The silent server holds the end back until its time-out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
  // The condition is never true, so this simply runs the context for another 300 ms, in which a
  // second end of gathering would be counted.
  run_until(io, [] { return false; }, 300ms);
  EXPECT_EQ(ends, 1);
  std::vector<Candidate> hosts, srflx;
  for (const auto& text : texts) {
    auto c = parse_candidate(text).value();
    (c.type == CandidateType::Host ? hosts : srflx).push_back(c);
  }
  ASSERT_EQ(hosts.size(), 2u);  // 127.0.0.1 and 127.0.0.2
  // Two host sockets times three servers could give six reflexive candidates. Only the mapping
  // server's two remain, because coturn's answers equal the base and the silent server gives none.
  ASSERT_EQ(srflx.size(), hosts.size()) << ::testing::PrintToString(texts);
  for (const auto& c : srflx) {
    EXPECT_EQ(c.address.address().to_string(), "203.0.113.5");
    ASSERT_TRUE(c.related);
    // The mapping server changes the address and keeps the port, so the reflexive port must equal
    // that of the related address, which is the base.
    EXPECT_EQ(c.address.port(), c.related->port());
    EXPECT_NE(c.to_string().find(" typ srflx raddr 127.0.0."), std::string::npos) << c.to_string();
  }
  EXPECT_GE(mapping.requests(), 2u);
  EXPECT_GE(silent.requests(), 2u);
  t->close();
  io.run_for(50ms);
}

}  // namespace
}  // namespace zvk_common::webrtc::stack::ice

namespace zvk_common::webrtc::stack::ice {
namespace {

// As on the WebRTC runtime: one io_context run by two threads.
TEST(IceTransportLive, ConnectsOnAnExecutorRunByTwoThreads) {
  ZVK_NEED_ICE_NETWORK();
  asio::io_context io;
  // Keeps io.run() from returning while there is no handler to run yet, as the threads start
  // before the transports exist.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  std::mutex mu;
  std::condition_variable cv;
  int ends = 0;
  std::vector<Bytes> got;
  IceConfig config = only([](const asio::ip::address& a) { return a.is_v4(); });
  auto a = IceTransport::create(io.get_executor(), true, config);
  auto b = IceTransport::create(io.get_executor(), false, config);
  // Runs once for each direction. Candidates go to the other transport as soon as they are found,
  // without waiting for the end of gathering.
  for (auto [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
    x->on_local_candidate([&, y](std::optional<std::string> c) {
      if (c) {
        (void)y->add_remote_candidate(*c);
        return;
      }
      // The two transports have separate strands, so their handlers can run on both threads at
      // once; the mutex covers the counter and the received datagrams.
      std::lock_guard lock(mu);
      ++ends;
      cv.notify_all();
    });
    x->set_remote_credentials(y->local_credentials());
  }
  b->on_receive([&](std::span<const std::uint8_t> d) {
    std::lock_guard lock(mu);
    got.emplace_back(d.begin(), d.end());
    cv.notify_all();
  });
  a->gather();
  b->gather();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls the state from the test's thread while other threads run the transport. The loop also
  // ends at the deadline, and the check after it tells the two outcomes apart.
  while (a->state() != PathState::Connected && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(a->state(), PathState::Connected);
  for (std::uint8_t i = 0; i < 50; ++i) a->send(Bytes{0x17, i});
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 5s, [&] { return got.size() == 50; });
    EXPECT_EQ(got.size(), 50u);
    EXPECT_EQ(ends, 2);
  }
  a->close();
  b->close();
  a.reset();
  b.reset();
  // Dropping the guard and stopping the context makes both run() calls return. The threads must be
  // joined before the mutex, the condition variable and the vector leave scope, because the
  // handlers refer to them.
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace zvk_common::webrtc::stack::ice

namespace zvk_common::webrtc::stack::ice {
namespace {

// Consent on real sockets, with its times shortened through the settings.
TEST(IceTransportLive, ConsentLostWhenThePeerGoes) {
  ZVK_NEED_ICE_NETWORK();
  asio::io_context io;
  IceConfig config = only([](const asio::ip::address& a) { return a.is_v4(); });
  // With a request each 100 ms, the pair counts as disconnected after about four intervals without
  // an answer and as failed after about twelve. The whole course then fits into a short test.
  config.agent.consent_interval = 100ms;
  config.agent.disconnected_after = 400ms;
  config.agent.failed_after = 1200ms;
  // At 100 ms a request, the default cap of 7 would end the pair first.
  config.agent.max_binding_requests = 74;
  Side a(io, true, config);
  Side b(io, false, config);
  ASSERT_TRUE(run_until(io, [&] { return a.gathered && b.gathered; }, 5s));
  introduce(a, b);
  ASSERT_TRUE(run_until(io, [&] { return a.t->state() == PathState::Connected; }, 10s));
  // Consent holds while the peer answers.
  run_until(io, [] { return false; }, 600ms);
  // The 600 ms just run are longer than the 400 ms limit, so still being Connected means that
  // answers have renewed the consent.
  EXPECT_EQ(a.t->state(), PathState::Connected);
  b.t->close();
  const auto gone = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until(io, [&] { return a.t->state() == PathState::Disconnected; }, 2s));
  // The last answer may be up to one interval older than the close, which leaves about 400 - 100 =
  // 300 ms; the bound of 250 ms adds some slack. In the same way 1200 - 100 = 1100 ms is checked
  // against 1000 ms below.
  EXPECT_GE(std::chrono::steady_clock::now() - gone, 250ms);
  ASSERT_TRUE(run_until(io, [&] { return a.t->state() == PathState::Failed; }, 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - gone, 1000ms);
  // The exact list also rules out a state reported twice and a return to Checking on the way down.
  EXPECT_EQ(a.states, (std::vector<PathState>{PathState::New, PathState::Checking, PathState::Connected,
                                              PathState::Disconnected, PathState::Failed}));
}

}  // namespace
}  // namespace zvk_common::webrtc::stack::ice
