/*
 * Checks the elapsed-time text, the direct-connection rule, single NAT-test attempts, the retry
 * loop and the detached threads, using servers on the loopback. The Nat fixture starts a scripted
 * rendezvous server and names it in custom-rendezvous-server, so an attempt finds it through the
 * stored options. Outcomes are read back from the configuration, the log and the connections the
 * server saw. FixedPortServer takes over where a test must dictate the two reported ports. The
 * loop runs with a replaced sleeper, so its waits are recorded rather than slept, and NetworkTests
 * polls for results because detached threads cannot be joined.
 */
#include "src/common/network_tests.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "libs/testing/ice_peers/scripted_stun.h"
#include "libs/testing/net/daemons.h"
#include "libs/testing/net/netns.h"
#include "libs/testing/proxies/helpers.h"
#include "libs/testing/rendezvous_server/rendezvous_server.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/config/servers/servers.h"
#include "libs/zvk_common/src/bytes_codec/frame_codec.h"
#include "libs/zvk_common/src/envelope/envelope.h"
#include "libs/zvk_common/src/log/log.h"
#include "src/common/ipv6_discovery.h"

namespace vodozarezuv::common {
namespace {

namespace asio = boost::asio;
namespace config = zvk_common::config;
namespace envelope = zvk_common::envelope;
namespace rv = zvk_testing::rendezvous;
using namespace std::chrono_literals;
using zvk_testing::proxies::run_coroutine;

// Covers the borders between units: 999,999,999 ns is just under a second, so it stays in
// milliseconds with all its digits instead of rounding up to 1s. Zero and a negative duration both
// come out as "0ns".
TEST(NatTest, ElapsedText) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {1'503'000'000, "1.503s"}, {830'200'000, "830.2ms"}, {2'000'000'000, "2s"},   {1'000'000'001, "1.000000001s"},
      {999'999'999, "999.999999ms"}, {1'500, "1.5\u00b5s"}, {1'000, "1\u00b5s"},  {999, "999ns"},
      {0, "0ns"},                {-5, "0ns"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(format_elapsed(std::chrono::nanoseconds(ns)), text) << ns;
}

TEST(NatTest, DirectConnectionState) {
  zvk_testing::TempHome home;
  const std::pair<const char*, bool> cases[] = {{"", true}, {"Y", false}, {"y", true}, {"Yes", true}, {"N", true}};
  for (const auto& [value, direct] : cases) {
    config::write_option("allow-websocket", value);
    EXPECT_EQ(udp_probing_allowed(), direct) << value;
  }
  // Cleared first, so that the false result below can come only from the proxy setting.
  config::write_option("allow-websocket", "");
  config::write_proxy_settings(config::Socks5Server{"socks5://127.0.0.1:1", "", ""});
  EXPECT_FALSE(udp_probing_allowed());
}

// The rendezvous server on 127.0.0.1 (P, and P - 1 when asked), named by
// custom-rendezvous-server.
class Nat : public ::testing::Test {
 protected:
  void SetUp() override {
    ZVK_NEED_PRIVATE_NETWORK();
    serve(true);
  }
  // Replaces the server and writes its address to the option again, since the new one may listen
  // on another port. The behaviour is reset too, so a test that wants another one sets it after
  // this call.
  void serve(bool nat_port) {
    server.reset();
    server.emplace(rv::ServerOptions{.nat_port = nat_port});
    server->set_behaviour({.opening = rv::Opening::Nothing});
    config::write_option("custom-rendezvous-server", server->address());
  }
  // Runs a single attempt to its end on the test's own thread, without the loop's retries.
  zvk_common::Result<bool> once() { return run_coroutine(io, nat_test_once()); }

  // The loop with its waits recorded; `on_wait` runs at each.
  std::vector<int> loop(std::function<void(std::size_t)> on_wait = {}) {
    // The loop ends only once a type is known, so a caller whose server never yields one must
    // store a type from on_wait.
    std::vector<int> waits;
    ScopedNatSleeper sleeper([&](std::chrono::seconds s) {
      waits.push_back(static_cast<int>(s.count()));
      // The callback gets the number of waits so far, counting from 1, and runs before the next
      // attempt starts. A type it stores is therefore followed by one more attempt.
      if (on_wait) on_wait(waits.size());
    });
    nat_test_loop();
    return waits;
  }
  // The second link of an attempt goes to the port just below the server's own.
  std::string nat_target() const { return "127.0.0.1:" + std::to_string(server->port() - 1); }

  zvk_testing::TempHome home;
  asio::io_context io;
  std::optional<rv::RendezvousServer> server;
};

TEST_F(Nat, HonestServerGivesAsymmetric) {
  zvk_common::log::Capture logs;
  auto r = once();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(config::stored_nat_type(), ASYMMETRIC);
  EXPECT_TRUE(logs.contains("Testing nat ..."));
  EXPECT_TRUE(logs.contains("Tested nat type: ASYMMETRIC in "));
  EXPECT_TRUE(logs.contains("Got nat response from " + server->address() + ": port="));
  EXPECT_TRUE(logs.contains("Got nat response from " + nat_target() + ": port="));
  EXPECT_EQ(config::read_option("local-ip-addr"), "127.0.0.1");
  ASSERT_TRUE(server->wait_for_end(1));
  auto seen = server->connections();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].local_port, server->port());
  EXPECT_EQ(seen[1].local_port, server->port() - 1);
  // Both links must leave from the same local port. Otherwise the two ports reported by the server
  // would differ even without a NAT, and comparing them would say nothing.
  EXPECT_EQ(seen[0].peer.port(), seen[1].peer.port());
  EXPECT_TRUE(seen[0].ended);
  // A fresh host's serial is 3.
  const rv::Bytes query = {0xA2, 0x01, 0x02, 0x08, 0x03};
  for (const auto& c : seen) {
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0], query);
  }
}

// A server may open with its key bundle before it answers. The bundle must not be taken for the
// NAT reply; next_rendezvous_message skips one such bundle for its callers.
TEST_F(Nat, KeyExchangeBundleThenReply) {
  server->set_behaviour({.opening = rv::Opening::KeyExchange});
  auto r = once();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(config::stored_nat_type(), ASYMMETRIC);
}

TEST_F(Nat, NoAnswerOnTheFirstLinkEndsTheAttempt) {
  for (auto answer : {rv::Answer::Close, rv::Answer::OtherVariant}) {
    // A new server for each case, so that connection_count starts from zero.
    serve(true);
    server->set_behaviour({.opening = rv::Opening::Nothing, .answer = answer});
    auto r = once();
    ASSERT_TRUE(r) << r.error().text();
    // A missing answer is a false result and not an error, and the stored type stays unknown. The
    // local address is still recorded, because the connection itself is enough to learn it.
    EXPECT_FALSE(*r);
    EXPECT_EQ(config::stored_nat_type(), UNKNOWN_NAT);
    EXPECT_EQ(config::read_option("local-ip-addr"), "127.0.0.1");
    // A closed first link leaves P - 1 alone; another message does not.
    EXPECT_EQ(server->connection_count(), answer == rv::Answer::Close ? 1 : 2);
  }
}

// Runs in real time, so it takes about 18 seconds. The lower bound leaves 100 ms for clock
// differences and the upper one 3 s for a slow machine. The single connection shows that a timeout
// on the first link ends the attempt before the second port is tried.
TEST_F(Nat, SilentServerWaits18Seconds) {
  server->set_behaviour({.opening = rv::Opening::Nothing, .answer = rv::Answer::Silence});
  const auto start = std::chrono::steady_clock::now();
  auto r = once();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_GE(took, 17900ms);
  EXPECT_LT(took, 21s);
  EXPECT_EQ(server->connection_count(), 1);
}

// A rendezvous server on P and P - 1 that answers every connection with a
// NatCheckReply of a fixed port per listener (0 on both unless told).
struct FixedPortServer {
  // Index 0 listens on port and index 1 on port - 1; the answers use the same order.
  int fds[2] = {-1, -1};
  std::uint16_t port = 0;
  // Counts connections on both listeners together; atomic because both threads add to it while the
  // test reads it.
  std::atomic<int> served{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;

  // Returns a listening loopback socket, or -1 when the port cannot be taken.
  static int listen_on(std::uint16_t p) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(p);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  explicit FixedPortServer(std::array<std::int32_t, 2> answers = {0, 0}) {
    // Both ports of the pair must be free, but free_port offers a single one. When the neighbour
    // is taken, the first socket is closed and another pair is tried, up to 50 times. fds[1] stays
    // negative if either bind fails, so tests need to check only that one.
    for (int tries = 0; tries < 50 && fds[1] < 0; ++tries) {
      port = zvk_testing::net::free_port();
      fds[0] = listen_on(port);
      fds[1] = fds[0] < 0 ? -1 : listen_on(port - 1);
      if (fds[1] < 0 && fds[0] >= 0) ::close(fds[0]);
    }
    for (int i = 0; i < 2; ++i) {
      envelope::ServerEnvelope reply;
      reply.payload = envelope::NatCheckReply{.port = answers[static_cast<std::size_t>(i)]};
      auto bytes = envelope::write_server_envelope(reply).value();
      zvk_common::bytes_codec::Bytes frame;
      (void)zvk_common::bytes_codec::encode_frame(false, bytes, frame);
      int fd = fds[i];
      // The descriptor and the frame are captured by value, since both are locals of this loop
      // pass and the thread outlives it.
      threads.emplace_back([this, fd, frame] {
        while (!stop) {
          pollfd p{fd, POLLIN, 0};
          // The 50 ms limit lets an idle thread notice stop; a blocking accept would keep the
          // destructor waiting in join.
          if (::poll(&p, 1, 50) <= 0) continue;
          int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) continue;
          // The query is read but not examined. Closing a TCP socket with unread input can reset
          // the connection and lose the reply.
          char buf[256];
          (void)::read(c, buf, sizeof buf);
          (void)::write(c, frame.data(), frame.size());
          ++served;
          ::close(c);
        }
      });
    }
  }
  ~FixedPortServer() {
    // The threads are joined before the descriptors are closed, so none of them polls a closed or
    // reused number. Destroying a joinable std::thread would also end the process.
    stop = true;
    for (auto& t : threads) t.join();
    for (int fd : fds) ::close(fd);
  }
};

TEST_F(Nat, PortsThatDifferGiveSymmetric) {
  // The same client port is reported as 40000 by one listener and 40001 by the other, which is
  // what a NAT with a mapping per destination looks like.
  FixedPortServer server_seeing(std::array<std::int32_t, 2>{40000, 40001});
  ASSERT_GE(server_seeing.fds[1], 0);
  // Overrides the address written by the fixture, whose own server stays up but is not contacted.
  config::write_option("custom-rendezvous-server", "127.0.0.1:" + std::to_string(server_seeing.port));
  zvk_common::log::Capture logs;
  auto r = once();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(config::stored_nat_type(), SYMMETRIC);
  EXPECT_TRUE(logs.contains("Tested nat type: SYMMETRIC in "));
  EXPECT_EQ(server_seeing.served.load(), 2);
}

// Both listeners report port 0. The two values are equal, yet this must not count as ASYMMETRIC,
// so every attempt ends without a type.
TEST_F(Nat, PortZeroStoresNothingAndWaitsGrow) {
  FixedPortServer zero;
  ASSERT_GE(zero.fds[1], 0);
  config::write_option("custom-rendezvous-server", "127.0.0.1:" + std::to_string(zero.port));
  auto waits = loop([](std::size_t n) {
    EXPECT_EQ(config::stored_nat_type(), UNKNOWN_NAT);
    // Ends the loop: the tenth wait stores a type, the eleventh attempt still finds none, and the
    // loop then stops without waiting again.
    if (n == 10) config::write_nat_type(SYMMETRIC);
  });
  // Each wait is twice the last plus one: 127 gives 255, and 255 would give 511, which is cut to
  // 300.
  EXPECT_EQ(waits, (std::vector<int>{1, 3, 7, 15, 31, 63, 127, 255, 300, 300}));
  // Eleven attempts of two connections each.
  EXPECT_EQ(zero.served.load(), 22);
}

TEST_F(Nat, FailedConnectRetriesUntilATypeIsStored) {
  // Nothing listens on P - 1 now, so the first link works and the second connect fails.
  serve(false);
  zvk_common::log::Capture logs;
  auto waits = loop([](std::size_t) { config::write_nat_type(ASYMMETRIC); });
  EXPECT_EQ(waits, std::vector<int>{1});
  // One failure comes before the wait and one after it. The second finds the type stored during
  // the wait and ends the loop.
  EXPECT_EQ(logs.count("test nat: Failed to connect to " + nat_target()), 2u);

  // With a type stored already the first failure ends the loop.
  logs.clear();
  EXPECT_TRUE(loop().empty());
  EXPECT_EQ(logs.count("test nat: Failed to connect to " + nat_target()), 1u);
}

// Both threads, with the IPv6 discovery kept on a scripted STUN server.
class NetworkTests : public Nat {
 protected:
  void SetUp() override {
    Nat::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before more is built on it.
    if (IsSkipped() || HasFatalFailure()) return;
    // Port 0 lets the system choose; the real port is read back from endpoint() below.
    stun.emplace(zvk_testing::ice_peers::Endpoint(asio::ip::make_address("::1"), 0),
                 [](const auto&, const auto& request) {
                   return std::vector<zvk_testing::ice_peers::Bytes>{
                       zvk_testing::ice_peers::ScriptedStunServer::binding_success(
                           request, {asio::ip::make_address("2001:db8::44"), 1})};
                 });
    Ipv6DiscoverySettings s;
    s.stun_servers = {"stun:" + socket_address_text(stun->endpoint())};
    s.resolver = asio::ip::make_address_v6("2001:db8:1::53");
    defaults.emplace(s);
  }
  template <class F>
  bool eventually(F f, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last check after the deadline, for a condition that came true during the final sleep.
    return f();
  }
  std::optional<zvk_testing::ice_peers::ScriptedStunServer> stun;
  // Declared after stun and so destroyed before it: the settings that name the STUN server go
  // first.
  std::optional<ScopedIpv6DiscoveryDefaults> defaults;
};

TEST_F(NetworkTests, NoChangeStartsNothing) {
  // With no proxy and no websocket option the state is direct, so a previous value of true means
  // no change. The sleep gives a wrongly started thread time to show itself.
  start_network_tests(true);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(stun->requests(), 0u);
  EXPECT_EQ(server->connection_count(), 0);
  EXPECT_FALSE(PUBLIC_IPV6_SLOT().with([](PublicIpv6& s) { return s.last_attempt.has_value(); }));
}

TEST_F(NetworkTests, ChangeToDirectRunsBoth) {
  start_network_tests(false);
  EXPECT_TRUE(eventually([&] { return stun->requests() > 0; }));
  EXPECT_TRUE(eventually([] { return config::stored_nat_type() == ASYMMETRIC; }));
  EXPECT_TRUE(eventually([] {
    return PUBLIC_IPV6_SLOT().with([](PublicIpv6& s) { return s.address.has_value(); });
  }));
}

// Setting a proxy makes the state indirect, so true is a change and both threads start. The NAT
// thread stores SYMMETRIC without contacting the server, while the IPv6 discovery still sends its
// request.
TEST_F(NetworkTests, ProxyStoresSymmetricWithoutTesting) {
  config::write_proxy_settings(config::Socks5Server{"socks5://127.0.0.1:1", "", ""});
  zvk_common::log::Capture logs;
  start_network_tests(true);
  EXPECT_TRUE(eventually([] { return config::stored_nat_type() == SYMMETRIC; }));
  EXPECT_TRUE(eventually([&] { return stun->requests() > 0; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server->connection_count(), 0);
  EXPECT_FALSE(logs.contains("nat"));
}

TEST_F(NetworkTests, TwoStartsRunOneLoop) {
  // The server answers with another message, so the attempt opens both links, finds no type and
  // goes to sleep.
  server->set_behaviour({.opening = rv::Opening::Nothing, .answer = rv::Answer::OtherVariant});
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> sleeps{0};
  ScopedNatSleeper sleeper([&](std::chrono::seconds) {
    ++sleeps;
    std::unique_lock lock(mutex);
    // Holds the first loop in its wait, so that the second start meets a loop that is still
    // running.
    cv.wait(lock, [&] { return release; });
    config::write_nat_type(SYMMETRIC);
  });
  start_network_tests(false);
  ASSERT_TRUE(eventually([&] { return sleeps.load() == 1; }));
  start_network_tests(false);
  std::this_thread::sleep_for(500ms);
  // Still the two links of the first attempt: the second start added none.
  EXPECT_EQ(server->connection_count(), 2);
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, so the change cannot fall between the waiter's check and its sleep and
    // be missed.
    release = true;
  }
  cv.notify_all();
  // The released loop makes one more attempt, which brings the count from 2 to 4, and then ends
  // because the sleeper stored a type. A second sleep would show in the counter below.
  EXPECT_TRUE(eventually([&] { return server->connection_count() == 4; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sleeps.load(), 1);
}

}  // namespace
}  // namespace vodozarezuv::common
