/*
 * Drives the WebSocket link against servers on the loopback interface and checks the upgrade
 * request, the order of TLS attempts, the connect window, frame handling and the route through
 * proxies. The fixture resets the process-wide options and the remembered TLS choices before each
 * test, since both outlive a single link. Its helpers run one link coroutine at a time on the
 * shared io_context and hand back the result. The number of connections a server has seen is the
 * main evidence of how many attempts an open made.
 */
#include "libs/zvk_common/src/websocket/link.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "libs/testing/net/daemons.h"
#include "libs/testing/net/pki.h"
#include "libs/testing/proxies/fake_server.h"
#include "libs/testing/proxies/helpers.h"
#include "libs/testing/proxies/tls_attempts.h"
#include "libs/testing/proxies/ws_server.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/socket_client/socket_client.h"
#include "libs/zvk_common/src/tls/tls_connector.h"
#include "libs/zvk_common/src/verifier/builtin_tls.h"

namespace zvk_common::websocket {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zvk_testing::proxies::AttemptLog;
using zvk_testing::proxies::run_coroutine;
using zvk_testing::proxies::TlsIdentity;
using zvk_testing::proxies::WsTestServer;

void set(const std::string& key, const std::string& value) {
  config::OVERRIDE_OPTION_MAP().write([&](auto& m) { m[key] = value; });
}

// The servers are never given this key, so an echo can only return the sealed bytes, which the
// link then has to open itself.
tcp::FrameKey test_key() {
  std::array<std::uint8_t, tcp::KEY_BYTES> k;
  k.fill(0x42);
  return tcp::FrameKey(k);
}

class WsLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZVK_NEED_PRIVATE_NETWORK();
    set("allow-insecure-tls-fallback", "N");
    // The proxy tests end with this option still set, and a later direct test would then be sent
    // to a proxy that is gone.
    config::OVERRIDE_OPTION_MAP().write([](auto& m) { m.erase("proxy-url"); });
    // A kind remembered for the same host and port would change where the next test's chain of
    // attempts starts.
    tls::clear_tls_choice_cache();
  }

  IoResult<WsLink> open(const std::string& url, std::uint64_t timeout_ms = 3000) {
    return run_coroutine(io, open_websocket_stream(url, std::nullopt, timeout_ms));
  }
  IoResult<void> send(WsLink& link, const Bytes& b) { return run_coroutine(io, link.send(b)); }
  IoResult<std::optional<Bytes>> recv(WsLink& link) { return run_coroutine(io, link.recv()); }

  // Installs the key on an open link and sends one message round. Getting the plain text back
  // shows that sealing and opening agree on key and count. A failed ASSERT here leaves only this
  // helper, not the test that called it.
  void expect_keyed_echo(WsLink& link) {
    link.set_cipher(tcp::FrameCipher::single_key(test_key()));
    Bytes m = {'k', 'e', 'y', 'e', 'd'};
    ASSERT_TRUE(send(link, m));
    auto back = recv(link);
    // Both layers are checked: an error makes the outer result false, while an orderly end gives a
    // good result holding no frame, printed as "end".
    ASSERT_TRUE(back && *back) << (back ? "end" : back.error().message);
    EXPECT_EQ(**back, m);
  }

  std::string ws_url(const WsTestServer& s, const char* scheme = "ws") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(s.port()) + "/ws/id";
  }

  zvk_testing::TempHome home;
  zvk_testing::TempDir dir;
  // Links are locals of the tests, so they are destroyed before this context that their streams
  // run on.
  asio::io_context io;
};

TEST_F(WsLinkTest, RequestCarriesExactlyTheFiveHeaders) {
  WsTestServer server(dir.path(), "echo");
  auto link = open(ws_url(server));
  ASSERT_TRUE(link) << link.error().message;
  std::vector<std::string> names;
  for (const auto& [name, value] : server.request_headers()) {
    names.push_back(name);
    if (name == "Host") {
      EXPECT_EQ(value, "127.0.0.1:" + std::to_string(server.port()));
    }
    if (name == "Connection") {
      EXPECT_EQ(value, "Upgrade");
    }
    if (name == "Upgrade") {
      EXPECT_EQ(value, "websocket");
    }
    if (name == "Sec-WebSocket-Version") {
      EXPECT_EQ(value, "13");
    }
  }
  // The checks in the loop pass silently when a header is absent. Comparing the complete sorted
  // list catches that, and also an extra or repeated header, without depending on the order sent.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version", "Upgrade"}));
  EXPECT_EQ(link->send_timeout_ms(), 3000u);
  EXPECT_EQ(link->local_address().address(), asio::ip::make_address("127.0.0.1"));
  expect_keyed_echo(*link);
}

TEST_F(WsLinkTest, PlainUrlMakesOneAttempt) {
  // Nothing listens on this port, so the connect fails by refusal and not by running out its
  // window.
  std::uint16_t closed = zvk_testing::net::free_port();
  zvk_common::log::Capture capture;
  auto link = open("ws://127.0.0.1:" + std::to_string(closed) + "/ws/id");
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().message.starts_with("WebSocket error: ")) << link.error().message;
  // An exact count is needed here: a mere search for the record would also succeed after a second
  // attempt.
  EXPECT_EQ(capture.count("WebSocket connection failed with tls_type Plain: "), 1u);
  EXPECT_EQ(capture.count("trying"), 0u) << "no fallback";
}

TEST_F(WsLinkTest, DeclinedUpgradesAfterTheirRecord) {
  struct Case {
    const char* mode;
    const char* error;
  } cases[] = {{"redirect", "WebSocket connection failed ("}, {"notfound", "WebSocket error: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    WsTestServer server(dir.path(), c.mode);
    zvk_common::log::Capture capture;
    auto link = open(ws_url(server));
    ASSERT_FALSE(link);
    EXPECT_TRUE(link.error().message.starts_with(c.error)) << link.error().message;
    if (std::string(c.mode) == "redirect") {
      EXPECT_TRUE(link.error().message.ends_with("). The server may not support WebSocket.")) << link.error().message;
    }
    EXPECT_TRUE(capture.contains("WebSocket connection failed with tls_type Plain: " + ws_url(server) + ", "));
    // A declined upgrade on a plain URL has no other TLS kind to turn to, so the server sees one
    // connection.
    EXPECT_EQ(server.connections(), 1);
  }
}

// All three opens use one server, so its count adds up: two strict attempts give 2, a strict and
// an accepting one give 4, and the last open, starting from the remembered choice, gives 5.
TEST_F(WsLinkTest, SelfSignedServerByTheInsecureFallbackOption) {
  auto cert = zvk_testing::pki::self_signed(dir.path(), "ws", {});
  WsTestServer server(dir.path(), "echo", TlsIdentity{cert.cert_file, cert.key_file});
  const std::string url = ws_url(server, "wss");
  {
    // A fresh log in each scope holds the attempts of that scope's open alone.
    AttemptLog log;
    auto link = open(url);
    ASSERT_FALSE(link);
    EXPECT_TRUE(link.error().message.starts_with("WebSocket error: ")) << link.error().message;
    EXPECT_EQ(log.attempts, (std::vector<std::string>{"Builtin", "Platform"}));
    EXPECT_EQ(server.connections(), 2);
    // A chain that fails throughout leaves nothing remembered, so the next open begins again with
    // the strict built-in attempt.
    EXPECT_EQ(tls::cached_tls_type(url), std::nullopt);
  }
  set("allow-insecure-tls-fallback", "Y");
  {
    AttemptLog log;
    auto link = open(url);
    ASSERT_TRUE(link) << link.error().message;
    EXPECT_EQ(log.attempts, (std::vector<std::string>{"Builtin", "Builtin+accept"}));
    EXPECT_EQ(server.connections(), 4);
    // The key keeps host and port but drops the scheme and path.
    EXPECT_EQ(tls::tls_cache_key_of_url(url), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(tls::cached_tls_type(url), tls::TlsType::BuiltinTls);
    EXPECT_EQ(tls::cached_accept_invalid_cert(url), true);
    expect_keyed_echo(*link);
  }
  {
    AttemptLog log;
    auto link = open(url);
    ASSERT_TRUE(link) << link.error().message;
    EXPECT_EQ(log.attempts, (std::vector<std::string>{"Builtin+accept"}));
    EXPECT_EQ(server.connections(), 5);
  }
}

// The strict attempts fail on the self-signed certificate, while the accepting ones get through
// TLS and are then declined by the server. Both sorts of failure move the chain on, which gives
// four connections.
TEST_F(WsLinkTest, EveryKindFailsInTheFallbackOrder) {
  set("allow-insecure-tls-fallback", "Y");
  auto cert = zvk_testing::pki::self_signed(dir.path(), "ws", {});
  WsTestServer server(dir.path(), "notfound", TlsIdentity{cert.cert_file, cert.key_file});
  AttemptLog log;
  auto link = open(ws_url(server, "wss"));
  ASSERT_FALSE(link);
  EXPECT_EQ(log.attempts, (std::vector<std::string>{"Builtin", "Builtin+accept", "Platform", "Platform+accept"}));
  EXPECT_EQ(server.connections(), 4);
}

TEST_F(WsLinkTest, FailingBuiltinConfigurationFallsBackToTheDefaultConnector) {
  zvk_testing::pki::TestCa ca(dir.path(), "ca");
  auto issued = ca.issue("ws", {});
  // With the test CA trusted, the certificate passes verification, so the open can succeed while
  // the insecure fallback is still "N" from SetUp.
  zvk_testing::ScopedEnv roots("SSL_CERT_FILE", ca.ca_file());
  WsTestServer server(dir.path(), "echo", TlsIdentity{issued.cert_file, issued.key_file});
  // Until the end of the test the built-in configuration cannot be made at all, so a working link
  // must have come from the default connector.
  tls::ScopedTlsConnectorFactory broken(tls::TlsType::BuiltinTls,
                                        [](bool) -> Result<tls::TlsClientConfigPtr> { return fail("made to fail"); });
  zvk_common::log::Capture capture;
  auto link = open(ws_url(server, "wss"));
  ASSERT_TRUE(link) << link.error().message;
  EXPECT_TRUE(capture.contains("Failed to get client config: made to fail, fallback to default connector"));
  expect_keyed_echo(*link);
}

TEST_F(WsLinkTest, SilentServerUsesOneWindow) {
  set("allow-insecure-tls-fallback", "Y");
  // The server speaks no TLS and never answers, which leaves the client waiting inside its
  // handshake.
  WsTestServer server(dir.path(), "silent");
  auto start = std::chrono::steady_clock::now();
  auto link = open(ws_url(server, "wss"), 400);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message, "deadline has elapsed");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // This count is what shows that a time-out ends the chain. Four attempts of 400 ms each would
  // take 1600 ms and still meet the 2 s bound above.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(WsLinkTest, SlowNameLookupEndsAtTheWindow) {
  WsTestServer server(dir.path(), "echo");
  const std::uint16_t port = server.port();
  // The lookup answers only once the test lets it, so the attempt can only
  // end by its own window.
  auto answer = std::make_shared<std::promise<void>>();
  std::shared_future<void> answered = answer->get_future().share();
  std::atomic<bool> looked_up{false};
  socket_client::ScopedResolver resolver(
      [port, answered, &looked_up](const std::string&, std::uint16_t) -> IoResult<std::vector<SocketAddress>> {
        looked_up = true;
        // The wait is capped so that a test that fails early cannot block the lookup for ever. The
        // cap is also the yardstick below: an open that returns in under 30 s did not wait for the
        // answer.
        answered.wait_for(30s);
        return std::vector<SocketAddress>{SocketAddress(asio::ip::make_address("127.0.0.1"), port)};
      });
  auto start = std::chrono::steady_clock::now();
  auto link = open("ws://slow.test:" + std::to_string(port) + "/ws/id", 300);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message, "deadline has elapsed");
  EXPECT_TRUE(looked_up);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 30s) << "the attempt waited for the lookup";
  // The lookup runs on; its late answer is dropped and nothing connects.
  answer->set_value();
  // A context that has run out of work stays stopped, and run_for would return at once without the
  // restart. The extra 500 ms give the late answer time to cause a connection if it were going to.
  io.restart();
  io.run_for(500ms);
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(WsLinkTest, ReceivingPingsTextAndClose) {
  WsTestServer server(dir.path(), "pingtext");
  auto link = open(ws_url(server));
  ASSERT_TRUE(link) << link.error().message;
  auto text = recv(*link);
  ASSERT_TRUE(text && *text) << "the ping is never a frame";
  EXPECT_EQ(**text, (Bytes{'h', 'e', 'l', 'l', 'o', ' ', 't', 'e', 'x', 't'}));
  // The same link takes a key after an unkeyed text frame, so the switch can happen in
  // mid-connection.
  expect_keyed_echo(*link);

  WsTestServer keyed_text(dir.path(), "pingtext");
  auto second = open(ws_url(keyed_text));
  ASSERT_TRUE(second) << second.error().message;
  // The key goes in before any receive is started, so the server's text is judged by the keyed
  // state.
  second->set_cipher(tcp::FrameCipher::single_key(test_key()));
  auto refused = recv(*second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "WebSocket text frame received after encryption was enabled");
  EXPECT_EQ(refused.error().kind, IoKind::InvalidData);

  WsTestServer closing(dir.path(), "close");
  auto third = open(ws_url(closing));
  ASSERT_TRUE(third) << third.error().message;
  auto end = recv(*third);
  // A close is not an error: the result is good and only the frame inside it is missing.
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST_F(WsLinkTest, AbandonedReceiveAndTimedSendLoseNothing) {
  WsTestServer server(dir.path(), "slowreader");
  auto link = open(ws_url(server));
  ASSERT_TRUE(link) << link.error().message;
  link->set_cipher(tcp::FrameCipher::single_key(test_key()));
  // The read begun here stays in flight after the 50 ms, and the first echo further down has to
  // arrive through it.
  auto idle = run_coroutine(io, link->recv_until(tcp::Clock::now() + 50ms));
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);

  link->set_send_timeout_ms(100);
  // Large messages fill the socket buffers quickly once the server stops reading. The loop stops
  // at 200 of them, 50 MiB in all, and that limit also lets the index fit in the first byte.
  Bytes big(256 * 1024, 0x33);
  int sent = 0;
  IoResult<void> r;
  for (; sent < 200; ++sent) {
    big[0] = static_cast<std::uint8_t>(sent);
    r = send(*link, big);
    // Leaving by break keeps the index of the timed-out message in sent. If messages 0 to 11 pass
    // and 12 times out, sent is 12 and the loop below expects 13 echoes.
    if (!r) break;
  }
  ASSERT_FALSE(r) << "the server never stopped reading";
  EXPECT_EQ(r.error().message, "deadline has elapsed");
  EXPECT_EQ(r.error().kind, IoKind::TimedOut);
  // Once it reads again, every message arrives whole, the timed-out one too,
  // and the link goes on.
  link->set_send_timeout_ms(0);
  // With no time-out, this send can wait for the unfinished message to go out before its own.
  ASSERT_TRUE(send(*link, Bytes{'l', 'a', 's', 't'}));
  for (int i = 0; i <= sent; ++i) {
    auto back = recv(*link);
    ASSERT_TRUE(back && *back) << i;
    ASSERT_EQ((*back)->size(), big.size()) << i;
    EXPECT_EQ((**back)[0], static_cast<std::uint8_t>(i));
  }
  auto last = recv(*link);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(**last, (Bytes{'l', 'a', 's', 't'}));
}

// Through the proxies of the TCP connects, with the echo behind them.
class WsThroughProxy : public WsLinkTest {};

// The three cases cover a plain tunnel through SOCKS5, TLS through an HTTP proxy, and TLS inside
// TLS, where stunnel stands in front of the same HTTP proxy. One issued certificate serves both
// stunnel and the secure server.
TEST_F(WsThroughProxy, MicrosocksTinyproxyAndStunnel) {
  zvk_testing::pki::TestCa ca(dir.path(), "ca");
  auto issued = ca.issue("proxy", {});
  zvk_testing::ScopedEnv roots("SSL_CERT_FILE", ca.ca_file());
  WsTestServer plain(dir.path(), "echo");
  WsTestServer secure(dir.path(), "echo", TlsIdentity{issued.cert_file, issued.key_file});
  auto socks = zvk_testing::daemons::start_microsocks(dir.path());
  auto http = zvk_testing::daemons::start_tinyproxy(dir.path());
  auto stunnel = zvk_testing::daemons::start_stunnel(dir.path(), issued.cert_file, issued.key_file, http->port());
  struct Case {
    std::string proxy;
    std::string url;
  } cases[] = {
      {"socks5://127.0.0.1:" + std::to_string(socks->port()), ws_url(plain)},
      {"http://127.0.0.1:" + std::to_string(http->port()), ws_url(secure, "wss")},
      {"https://127.0.0.1:" + std::to_string(stunnel->port()), ws_url(secure, "wss")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    set("proxy-url", c.proxy);
    // Two cases share the secure server, so each compares with the count before its own open.
    // Exactly one more means that no fallback attempt was needed.
    int before = (c.url == ws_url(plain) ? plain : secure).connections();
    auto link = open(c.url);
    ASSERT_TRUE(link) << link.error().message;
    EXPECT_EQ((c.url == ws_url(plain) ? plain : secure).connections(), before + 1);
    EXPECT_EQ(link->local_address().address(), asio::ip::make_address("127.0.0.1"));
    expect_keyed_echo(*link);
  }
}

TEST_F(WsThroughProxy, LocalAddressIsTheProxyConnections) {
  WsTestServer plain(dir.path(), "echo");
  zvk_testing::proxies::FakeServer proxy(zvk_testing::proxies::connect_proxy_script());
  set("proxy-url", "http://127.0.0.1:" + std::to_string(proxy.port()));
  auto link = open(ws_url(plain));
  ASSERT_TRUE(link) << link.error().message;
  // The proxy's record of source ports is read only after it has seen the connection.
  ASSERT_TRUE(proxy.wait_for_connections(1));
  // Each hop here has the same loopback address, so only the port can tell the proxy connection
  // from another one.
  EXPECT_EQ(link->local_address().port(), proxy.source_ports().at(0));
  expect_keyed_echo(*link);
}

}  // namespace
}  // namespace zvk_common::websocket
