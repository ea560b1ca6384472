/*
 * Exercises IPv6 discovery against real sockets in a private network namespace, where lo is the
 * only interface the tests set up. Scripted STUN servers, and one real coturn, listen on loopback
 * and decide what each query gets back. Tests of the 60 s interval move a virtual clock, while the
 * race's own limit and resends run in real time. Results are read from the shared slot and from
 * captured log lines. NEED_NETWORK must come first in a test, before its servers bind, so that
 * they open inside the new namespace.
 */
#include "src/common/ipv6_discovery.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "libs/platform/posix/spawn.h"
#include "libs/testing/ice_peers/scripted_stun.h"
#include "libs/testing/net/daemons.h"
#include "libs/testing/net/netns.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/webrtc/stack/stun/message.h"

namespace vodozarezuv::common {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace stun = zvk_common::webrtc::stack::stun;
using zvk_testing::ice_peers::ScriptedStunServer;
using Bytes = std::vector<std::uint8_t>;

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }
UdpEndpoint ep(const char* a, unsigned short port) { return UdpEndpoint(ip(a), port); }

// The resolver the local probe routes towards: outside lo's /64, so only a
// default route reaches it.
const char* kResolver = "2001:db8:1::53";

bool ip_command(std::vector<std::string> args, std::string* why) {
  // A failure to run the command at all and a non-zero exit both count as failure; the text then
  // comes from the launch error or from the command's stderr.
  auto r = platform::run_process("/usr/sbin/ip", args, 10s);
  if (r && r->exit_status == 0) return true;
  *why = "ip " + args[0] + " failed: " + (r ? r->err : r.error());
  return false;
}

// A private network whose lo carries 2001:db8::1/64, with or without a
// default IPv6 route over lo.
bool enter_network(bool default_route, std::string* why) {
  if (!zvk_testing::net::enter_private_network()) {
    *why = "needs root and a private network namespace";
    return false;
  }
  // nodad skips duplicate address detection, so the address can be used as a source at once
  // instead of being tentative for a while.
  if (!ip_command({"-6", "addr", "add", "2001:db8::1/64", "dev", "lo", "nodad"}, why)) return false;
  return !default_route || ip_command({"-6", "route", "add", "default", "dev", "lo"}, why);
}

// Under CI a test that cannot have its network fails; elsewhere it skips.
#define NEED_NETWORK(route)                                            \
  do {                                                                 \
    std::string why_;                                                  \
    if (!enter_network(route, &why_)) {                                \
      const char* ci_ = std::getenv("CI");                             \
      if (ci_ && std::string(ci_) == "true") GTEST_FAIL() << why_;     \
      GTEST_SKIP() << why_;                                            \
    }                                                                  \
  } while (0)

// A virtual monotonic clock.
struct VirtualClock {
  // Starts at 1000 s rather than zero, which leaves room to move the clock backwards.
  std::atomic<std::int64_t> ns{1'000'000'000'000};
  // Declared after ns, so it is destroyed first and the replaced clock cannot read a counter that
  // is gone.
  ScopedMonotonicClock scope{[this] { return MonotonicClock::time_point(std::chrono::nanoseconds(ns.load())); }};
  void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

void run(Task<void> task) {
  asio::io_context io;
  asio::co_spawn(io, std::move(task), asio::detached);
  // Blocks until the context has no work, so the task and the race entries it detached have all
  // ended when a test goes on to its checks.
  io.run();
}

Ipv6DiscoverySettings settings_for(std::vector<std::string> servers) {
  Ipv6DiscoverySettings s;
  // Adds the prefix that stun_hosts takes off again, so tests can pass plain host:port texts.
  for (auto& server : servers) s.stun_servers.push_back("stun:" + server);
  s.resolver = asio::ip::make_address_v6(kResolver);
  return s;
}

std::string v6_text(const ScriptedStunServer& s) { return socket_address_text(s.endpoint()); }

std::optional<UdpEndpoint> slot_address() {
  // Returns a copy made under the slot's lock, not a reference into it.
  return PUBLIC_IPV6_SLOT().with([](PublicIpv6& slot) { return slot.address; });
}

// Answers every request with XOR-MAPPED-ADDRESS `mapped`.
ScriptedStunServer::Script answer_with(UdpEndpoint mapped) {
  return [mapped](const UdpEndpoint&, const Bytes& request) {
    return std::vector<Bytes>{ScriptedStunServer::binding_success(request, mapped)};
  };
}
ScriptedStunServer::Script silent() {
  // An empty list of replies means the request is received and counted but not answered.
  return [](const UdpEndpoint&, const Bytes&) { return std::vector<Bytes>{}; };
}

TEST(PublicIpv6, AddressTest) {
  EXPECT_TRUE(is_public_ipv6(ip("2001:db8::1")));
  EXPECT_TRUE(is_public_ipv6(ip("3fff::1")));
  for (const char* text : {"::", "::1", "ff02::1", "fd00::1", "fe80::1", "4000::1", "::ffff:8.8.8.8", "8.8.8.8",
                           "127.0.0.1", "0.0.0.0"})
    EXPECT_FALSE(is_public_ipv6(ip(text))) << text;
}

TEST(PublicIpv6, StunServerList) {
  // "stun:" is exactly five characters and yields an empty host, whereas "stun" is one short and
  // is left out. Only the first prefix is cut, so colons in the rest survive.
  EXPECT_EQ(stun_hosts({"stun:a:1", "turn:b:2", "stun:", "stun", "stun:[::1]:3"}),
            (std::vector<std::string>{"a:1", "", "[::1]:3"}));
  EXPECT_EQ(stun_hosts(ipv6_discovery_defaults().stun_servers).size(), 4u);
}

TEST(PublicIpv6, CoturnOnLoopback) {
  NEED_NETWORK(false);
  zvk_testing::TempDir dir;
  std::unique_ptr<zvk_testing::daemons::Daemon> coturn;
  // A coturn that cannot start is treated like a missing network: a failure under CI, a skip
  // elsewhere.
  try {
    coturn = zvk_testing::daemons::start_coturn(dir.path(), {.user = {"u", "p"}, .port = 3478});
  } catch (const std::exception& e) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") GTEST_FAIL() << "coturn: " << e.what();
    GTEST_SKIP() << "coturn: " << e.what();
  }
  VirtualClock clock;
  zvk_common::log::Capture logs;
  run(ipv6_discovery_task(settings_for({"[::1]:3478"})));
  EXPECT_TRUE(logs.contains("Found public IPv6 address via STUN server [::1]:3478: [::1]:0")) << coturn->log();
  // coturn sees the query come from ::1 and reports that. The address is stored although
  // is_public_ipv6 would refuse it, because that test applies to the local probe only.
  EXPECT_EQ(slot_address(), ep("::1", 0));
}

TEST(PublicIpv6, AtMostOncePerMinute) {
  NEED_NETWORK(false);
  // Port 0 lets the system pick a free port, which v6_text then reads back from the server. The
  // mapped port 5 must turn into 0 in the slot.
  ScriptedStunServer server(ep("::1", 0), answer_with(ep("2001:db8::7", 5)));
  VirtualClock clock;
  zvk_common::log::Capture logs;
  auto once = [&] { run(ipv6_discovery_task(settings_for({v6_text(server)}))); };
  once();
  EXPECT_EQ(server.requests(), 1u);
  EXPECT_EQ(slot_address(), ep("2001:db8::7", 0));

  logs.clear();
  // 59 s after the first attempt is still inside the interval.
  clock.advance(59s);
  once();
  EXPECT_EQ(server.requests(), 1u);
  // Without a default route the local probe would log a warning, so an empty log shows that the
  // skip came before the probe as well as before the race.
  EXPECT_TRUE(logs.records().empty());

  // Now exactly 60 s have passed; the interval check is a strict "less than", so this attempt
  // runs.
  clock.advance(1s);
  once();
  EXPECT_EQ(server.requests(), 2u);

  // A clock that reads earlier than the last attempt skips as well.
  logs.clear();
  clock.advance(-30s);
  once();
  EXPECT_EQ(server.requests(), 2u);
  EXPECT_TRUE(logs.records().empty());
}

// Awaits the two stages separately, to capture the slot between the local probe and the race.
Task<void> discover_then_probe(Ipv6DiscoverySettings settings, std::optional<UdpEndpoint>* after_local) {
  auto discover = discover_public_ipv6(std::move(settings));
  auto probe = co_await std::move(discover);
  *after_local = slot_address();
  if (probe) co_await std::move(*probe);
}

TEST(PublicIpv6, LocalAddressThenStunWinner) {
  NEED_NETWORK(true);
  ScriptedStunServer server(ep("::1", 0), answer_with(ep("2001:db8::9", 7)));
  VirtualClock clock;
  zvk_common::log::Capture logs;
  std::optional<UdpEndpoint> after_local;
  // The local probe has stored its address before the race is awaited.
  run(discover_then_probe(settings_for({v6_text(server)}), &after_local));
  // The default route over lo makes the system choose lo's global address as the source for the
  // resolver.
  EXPECT_EQ(after_local, ep("2001:db8::1", 0));
  EXPECT_TRUE(logs.contains("Found public IPv6 address locally: [2001:db8::1]:0"));
  // The STUN answer replaces the local address, even though that one was already public.
  EXPECT_EQ(slot_address(), ep("2001:db8::9", 0));
}

TEST(PublicIpv6, NoRouteStillRaces) {
  NEED_NETWORK(false);
  ScriptedStunServer server(ep("::1", 0), answer_with(ep("2001:db8::9", 7)));
  VirtualClock clock;
  zvk_common::log::Capture logs;
  run(ipv6_discovery_task(settings_for({v6_text(server)})));
  // The resolver lies outside lo's /64 and there is no default route, so connect fails with error
  // 101 while loopback servers stay reachable.
  EXPECT_TRUE(logs.contains("Failed to bind IPv6 socket: Network is unreachable (os error 101)"));
  EXPECT_FALSE(logs.contains("Found public IPv6 address locally"));
  EXPECT_EQ(slot_address(), ep("2001:db8::9", 0));
}

// The race, by list order.
TEST(PublicIpv6Race, SilentThenAnswering) {
  NEED_NETWORK(false);
  ScriptedStunServer quiet(ep("::1", 0), silent());
  ScriptedStunServer answering(ep("::1", 0), answer_with(ep("2001:db8::2", 9)));
  zvk_common::log::Capture logs;
  // The silent server stands first in the list, so this also shows that list order does not make
  // the race wait for an earlier entry.
  run(probe_stun_ipv6({v6_text(quiet), v6_text(answering)}));
  EXPECT_TRUE(logs.contains("Found public IPv6 address via STUN server " + v6_text(answering) + ": [2001:db8::2]:0"));
  EXPECT_EQ(slot_address(), ep("2001:db8::2", 0));
  // The silent one was asked too (its server counts on a thread of its own).
  for (int i = 0; i < 100 && quiet.requests() == 0; ++i) std::this_thread::sleep_for(10ms);
  // Exactly one request: the other server's answer ended the race before the first resend, due
  // after one second.
  EXPECT_EQ(quiet.requests(), 1u);
}

TEST(PublicIpv6Race, Ipv4OnlyServer) {
  NEED_NETWORK(false);
  ScriptedStunServer v4(ep("127.0.0.1", 0), answer_with(ep("2001:db8::3", 9)));
  ScriptedStunServer answering(ep("::1", 0), answer_with(ep("2001:db8::2", 9)));
  const std::string v4_text = "127.0.0.1:" + std::to_string(v4.endpoint().port());
  {
    zvk_common::log::Capture logs;
    // The IPv4 entry fails at once and wakes the loop, but one failure out of two is not the end,
    // so the race goes on to the second server.
    run(probe_stun_ipv6({v4_text, v6_text(answering)}));
    EXPECT_EQ(slot_address(), ep("2001:db8::2", 0));
    EXPECT_TRUE(logs.contains("via STUN server " + v6_text(answering)));
  }
  {
    zvk_common::log::Capture logs;
    // As the only entry its failure makes all of them failed, and its error text becomes the
    // logged reason.
    run(probe_stun_ipv6({v4_text}));
    EXPECT_TRUE(logs.contains("Failed to get public IPv6 address: Failed to resolve STUN ipv6 server address: " +
                              v4_text));
  }
  // An IPv4 literal is refused before anything is sent, so the server has seen no request in
  // either race.
  EXPECT_EQ(v4.requests(), 0u);
}

TEST(PublicIpv6Race, AllSilent) {
  NEED_NETWORK(false);
  ScriptedStunServer a(ep("::1", 0), silent());
  ScriptedStunServer b(ep("::1", 0), silent());
  zvk_common::log::Capture logs;
  // Measured on the real clock: the race's deadline comes from the Asio timer's clock, which
  // ScopedMonotonicClock does not replace.
  const auto start = std::chrono::steady_clock::now();
  run(probe_stun_ipv6({v6_text(a), v6_text(b)}));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 7s);
  EXPECT_TRUE(logs.contains("No STUN server answered for IPv6 within 5000ms"));
  EXPECT_FALSE(slot_address());
  // Sends every second from 0 s (the one due at 5 s meets the limit), and
  // the abandoned queries send no more.
  std::this_thread::sleep_for(200ms);  // the server counts on its own thread
  const auto sent = a.requests();
  EXPECT_GE(sent, 5u);
  EXPECT_LE(sent, 6u);
  // Longer than the one-second gap between sends, so a query that was still alive would raise the
  // count at least once.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(a.requests(), sent);
}

TEST(PublicIpv6Race, MappingToIpv4Fails) {
  NEED_NETWORK(false);
  ScriptedStunServer server(ep("::1", 0), answer_with(ep("192.0.2.4", 4444)));
  zvk_common::log::Capture logs;
  // The server does answer, but with an IPv4 mapping. That counts as a failed entry, so the race
  // ends without waiting for its limit.
  run(probe_stun_ipv6({v6_text(server)}));
  EXPECT_TRUE(
      logs.contains("Failed to get public IPv6 address: STUN server returned non-IPv6 address: 192.0.2.4:4444"));
  EXPECT_FALSE(slot_address());
}

TEST(PublicIpv6Race, MappedAddressOnly) {
  NEED_NETWORK(false);
  ScriptedStunServer server(ep("::1", 0), [](const UdpEndpoint&, const Bytes& request) {
    stun::Message r;
    r.cls = stun::Class::Success;
    r.transaction_id = stun::decode(request).value().transaction_id;
    // The reply carries the plain MAPPED-ADDRESS attribute and no XOR-MAPPED-ADDRESS, and must be
    // accepted all the same.
    r.add_address(stun::attr::MappedAddress, ep("2001:db8::5", 1234));
    return std::vector<Bytes>{stun::encode(r)};
  });
  run(probe_stun_ipv6({v6_text(server)}));
  EXPECT_EQ(slot_address(), ep("2001:db8::5", 0));
}

TEST(PublicIpv6Race, ReplyFromAnotherPortIgnored) {
  NEED_NETWORK(false);
  asio::io_context side_io;
  asio::ip::udp::socket side(side_io, ep("::1", 0));
  ScriptedStunServer server(ep("::1", 0), [&](const UdpEndpoint& from, const Bytes& request) {
    // This reply has the right transaction ID and a 50 ms head start; only its source port is
    // wrong. If the sender were not checked, the slot would hold 2001:db8::bad.
    side.send_to(asio::buffer(ScriptedStunServer::binding_success(request, ep("2001:db8::bad", 1))), from);
    std::this_thread::sleep_for(50ms);
    return std::vector<Bytes>{ScriptedStunServer::binding_success(request, ep("2001:db8::600d", 1))};
  });
  run(probe_stun_ipv6({v6_text(server)}));
  EXPECT_EQ(slot_address(), ep("2001:db8::600d", 0));
}

TEST(PublicIpv6Race, AnswersTheThirdSend) {
  NEED_NETWORK(false);
  std::mutex mutex;
  std::set<stun::TransactionId> ids;
  ScriptedStunServer server(ep("::1", 0), [&](const UdpEndpoint&, const Bytes& request) {
    std::lock_guard lock(mutex);
    ids.insert(stun::decode(request).value().transaction_id);
    // A resend must repeat the first transaction ID. A fresh ID would make the set grow to two,
    // and from then on the server stays silent.
    if (ids.size() != 1) return std::vector<Bytes>{};
    static int seen = 0;
    if (++seen < 3) return std::vector<Bytes>{};
    return std::vector<Bytes>{ScriptedStunServer::binding_success(request, ep("2001:db8::3", 3))};
  });
  const auto start = std::chrono::steady_clock::now();
  run(probe_stun_ipv6({v6_text(server)}));
  const auto took = std::chrono::steady_clock::now() - start;
  // Sends go out at about 0, 1 and 2 s, so the third is answered near 2 s. The lower bound leaves
  // 100 ms of slack and the upper one excludes a fourth send.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(server.requests(), 3u);
  EXPECT_EQ(slot_address(), ep("2001:db8::3", 0));
}

}  // namespace
}  // namespace vodozarezuv::common
