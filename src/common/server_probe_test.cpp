/*
 * Tests the probe pass at two levels: with a scripted connector whose delays decide which
 * candidate wins, and with loopback sockets through probe_rendezvous_servers. Scripted connects
 * still end at a listening socket, because a successful probe needs a TransportStream to drop. The
 * outcome is read back from the shared configuration and latency map, which the tests also prepare
 * where the starting state matters.
 */
#include "src/common/server_probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <map>
#include <mutex>
#include <thread>

#include "libs/testing/net/netns.h"
#include "libs/testing/proxies/helpers.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/config/servers/servers.h"
#include "libs/zvk_common/src/config/store.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "libs/zvk_common/src/log/log.h"

namespace vodozarezuv::common {
namespace {

namespace asio = boost::asio;
namespace config = zvk_common::config;
using namespace std::chrono_literals;

// restart() clears the stopped state that an earlier run() leaves behind; without it a second call
// on the same io_context would return at once. run() returns when the coroutine has no work left.
void run_coroutine(asio::io_context& io, asio::awaitable<void> op) {
  asio::co_spawn(io, std::move(op), asio::detached);
  io.restart();
  io.run();
}

// A TCP listener on 127.0.0.1 that accepts (by the kernel's backlog), or,
// with a full backlog, leaves new connects hanging.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  // Kept open until the destructor, so that these connects go on occupying the accept queue.
  std::vector<int> fillers;
  explicit Listener(int backlog) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    // The bind used port 0, which lets the kernel pick a free port; getsockname reads back the one
    // chosen.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Connects that nobody accepts, until the queue is full.
  void fill() {
    // With a backlog of 0 Linux still queues a connection, so several are made to be sure the
    // queue is full. They are non-blocking, because a connect that finds the queue full would
    // otherwise hang the test here.
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(c);
    }
    // Gives the loopback handshakes time to reach the queue before a probe tries to connect.
    std::this_thread::sleep_for(100ms);
  }
  ~Listener() {
    for (int c : fillers) ::close(c);
    if (fd >= 0) ::close(fd);
  }
  std::string text() const { return "127.0.0.1:" + std::to_string(port); }
};

// A connector that waits the candidate's delay, then connects to the one
// accepting listener, or fails; it records every target it was given.
struct Script {
  // The keys are the targets after the default port is added, not the candidates' own text. A
  // target missing here makes at() throw inside the probe.
  std::map<std::string, std::optional<std::chrono::milliseconds>> delays;  // target -> delay, none: fail
  std::string accept_target;
  std::mutex mutex;
  std::vector<std::string> targets;

  ProbeConnector connector() {
    return [this](std::string target, std::uint64_t timeout_ms) { return connect(std::move(target), timeout_ms); };
  }
  asio::awaitable<zvk_common::IoResult<zvk_common::stream::TransportStream>> connect(std::string target,
                                                                                    std::uint64_t timeout_ms) {
    {
      // The lock ends with this block, so it is not held across the co_await below.
      std::lock_guard lock(mutex);
      targets.push_back(target);
    }
    EXPECT_EQ(timeout_ms, 18000u);
    auto delay = delays.at(target);
    // A scripted failure also waits, for 1 ms, so it finishes ahead of the delayed successes and
    // shows that the pass does not stop at the first result.
    asio::steady_timer timer(co_await asio::this_coro::executor, delay.value_or(1ms));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!delay) co_return zvk_common::io_fail(zvk_common::IoKind::ConnectionRefused, "refused");
    auto op = zvk_common::stream::connect_tcp_via_proxy(std::nullopt, accept_target, 1000);
    co_return co_await std::move(op);
  }
};

std::size_t latency_entries() {
  return config::SERVER_LATENCY_MAP().with([](auto& m) { return m.size(); });
}
std::string stored_server() {
  return config::SHARED_CONFIG2().read([](const config::Config2& c) { return c.rendezvous_server; });
}

class LatencyProbe : public ::testing::Test {
 protected:
  void SetUp() override { ZVK_NEED_PRIVATE_NETWORK(); }
  zvk_testing::TempHome home;
  asio::io_context io;
};

// The successful delays are 300, 20 and 150 ms, so fe80::1 should win although it is listed
// second. The failed candidate is recorded as -1, which must not count as the smallest time.
TEST_F(LatencyProbe, FastestPositiveIsStoredAndTheMapCleared) {
  Listener accepting(16);
  Script script;
  script.accept_target = accepting.text();
  script.delays = {{"slow.example:21116", 300ms}, {"[fe80::1]:21116", 20ms}, {"down.example:21116", std::nullopt},
                   {"rs.example:9000", 150ms}};
  run_coroutine(io, probe_server_pass({"slow.example", "fe80::1", "down.example", "rs.example:9000"},
                                      script.connector()));
  // Sorting makes the check independent of the order in which the probes ran; '[' sorts before the
  // lower-case letters. The expected texts show the port rule: 21116 is added to a bare host, an
  // IPv6 address also gets brackets, and rs.example keeps its 9000.
  std::sort(script.targets.begin(), script.targets.end());
  EXPECT_EQ(script.targets, (std::vector<std::string>{"[fe80::1]:21116", "down.example:21116", "rs.example:9000",
                                                      "slow.example:21116"}));
  // Recorded under the candidate's own text.
  EXPECT_EQ(stored_server(), "fe80::1");
  // Reads the file as well, since the value in memory alone would not show that the choice was
  // saved.
  const std::string file = zvk_testing::read_file(zvk_common::config::config_file_for_suffix("2"));
  EXPECT_NE(file.find("rendezvous_server = 'fe80::1'"), std::string::npos) << file;
  EXPECT_EQ(latency_entries(), 0u);
}

TEST_F(LatencyProbe, OneCandidateProbesNothing) {
  // The seeded entry shows that the early return skips the final clearing too: the map still holds
  // one entry after the pass.
  config::SERVER_LATENCY_MAP().with([](auto& m) { m["kept"] = 5; });
  Script script;
  run_coroutine(io, probe_server_pass({"only.example"}, script.connector()));
  EXPECT_TRUE(script.targets.empty());
  EXPECT_EQ(latency_entries(), 1u);
  EXPECT_EQ(stored_server(), "");
}

TEST_F(LatencyProbe, RealListenersOnThePassThread) {
  Listener accepting(16);
  Listener hanging(0);
  hanging.fill();
  const std::string refused = "127.0.0.1:" + std::to_string(zvk_testing::net::free_port());
  // An empty built-in host leaves the option written below as the source of the three candidates.
  config::BUILTIN_RENDEZVOUS_HOST().write([](std::string& h) { h.clear(); });
  config::SHARED_CONFIG2().write([](config::Config2& c) { c.serial = 4; });
  config::write_option("rendezvous-servers", hanging.text() + "," + refused + "," + accepting.text());
  ASSERT_EQ(config::rendezvous_server_candidates().size(), 3u);

  const auto start = std::chrono::steady_clock::now();
  // The function under test builds its own event loop and blocks, so it gets a thread here and the
  // join marks the end of the pass.
  std::thread pass(probe_rendezvous_servers);
  pass.join();
  const auto took = std::chrono::steady_clock::now() - start;
  // The hanging listener uses up the whole 18000 ms connect limit while the other two finish
  // early. The probes run side by side, so the pass takes about 18 s; the lower bound allows 100
  // ms of slack.
  EXPECT_GE(took, 17900ms);
  EXPECT_LT(took, 21s);
  EXPECT_EQ(stored_server(), accepting.text());
  EXPECT_EQ(latency_entries(), 0u);
}

}  // namespace
}  // namespace vodozarezuv::common
