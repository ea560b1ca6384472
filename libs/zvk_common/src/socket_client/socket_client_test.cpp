#include "libs/zvk_common/src/socket_client/socket_client.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <fstream>

#include "libs/testing/net/daemons.h"
#include "libs/testing/net/pki.h"
#include "libs/testing/proxies/fake_server.h"
#include "libs/testing/proxies/helpers.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/options.h"

namespace zvk_common::socket_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zvk_testing::proxies::FakeServer;
using zvk_testing::proxies::run_coroutine;

SocketAddress addr(const char* ip, std::uint16_t port) { return SocketAddress(asio::ip::make_address(ip), port); }

tcp::FrameKey test_key() {
  std::array<std::uint8_t, tcp::KEY_BYTES> k;
  k.fill(0x21);
  return tcp::FrameKey(k);
}

void set_proxy(const std::string& url, const std::string& user = {}, const std::string& password = {}) {
  config::OVERRIDE_OPTION_MAP().write([&](auto& m) {
    m["proxy-url"] = url;
    m["proxy-username"] = user;
    m["proxy-password"] = password;
  });
}

class SocketClient : public ::testing::Test {
 protected:
  void SetUp() override { ZVK_NEED_PRIVATE_NETWORK(); }

  IoResult<tcp::TcpFramedLink> connect(Target target, std::optional<SocketAddress> local = std::nullopt,
                                       std::uint64_t timeout_ms = 3000) {
    return run_coroutine(io, connect_tcp_via_proxy(std::move(target), local, timeout_ms));
  }

  // A keyed frame there and back through the link (the echo sends the
  // sealed bytes back, and under one key they open at the sender).
  void expect_keyed_echo(tcp::TcpFramedLink& link) {
    link.set_cipher(tcp::FrameCipher::single_key(test_key()));
    tcp::Bytes message = {'e', 'c', 'h', 'o', ' ', 'm', 'e'};
    ASSERT_TRUE(run_coroutine(io, link.send(message)));
    auto back = run_coroutine(io, link.recv());
    ASSERT_TRUE(back && *back) << (back ? "end" : back.error().message);
    EXPECT_EQ(**back, message);
  }

  asio::io_context io;
};

TEST_F(SocketClient, ClosedPortGivesTheTargetText) {
  std::uint16_t port = zvk_testing::net::free_port();
  for (Target target : {Target(addr("127.0.0.1", port)), Target("127.0.0.1:" + std::to_string(port))}) {
    auto link = connect(target);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message, "Failed to connect to 127.0.0.1:" + std::to_string(port));
  }
}

TEST_F(SocketClient, DirectLinkHasNoDelayAndTheLocalAddressOfItsSocket) {
  FakeServer echo(zvk_testing::proxies::echo_script());
  auto link = connect("127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_TRUE(link) << link.error().message;
  EXPECT_EQ(link->local_address().address(), asio::ip::make_address("127.0.0.1"));
  expect_keyed_echo(*link);
  ASSERT_TRUE(echo.wait_for_connections(1));
  ASSERT_EQ(echo.source_ports().size(), 1u);
  EXPECT_EQ(echo.source_ports()[0], link->local_address().port());
}

TEST_F(SocketClient, EveryConnectionHasNagleOff) {
  FakeServer echo(zvk_testing::proxies::echo_script());
  auto nodelay = [](asio::ip::tcp::socket& s) {
    asio::ip::tcp::no_delay option;
    s.get_option(option);
    return option.value();
  };
  auto direct = run_coroutine(io, connect_direct_socket(addr("127.0.0.1", echo.port()), std::nullopt, 1000));
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_TRUE(nodelay(*direct));
  EXPECT_EQ(direct->local_endpoint().address(), asio::ip::make_address("127.0.0.1"));
  auto to_proxy = run_coroutine(io, proxy::connect_proxy_socket(addr("0.0.0.0", 0), addr("127.0.0.1", echo.port()), 1000));
  ASSERT_TRUE(to_proxy) << to_proxy.error().message;
  EXPECT_TRUE(nodelay(*to_proxy));
}

TEST_F(SocketClient, RefusingFirstAddressIsSkipped) {
  FakeServer echo(zvk_testing::proxies::echo_script(), std::nullopt, "127.0.0.1");
  ScopedResolver resolver([&](const std::string& host, std::uint16_t port) -> IoResult<std::vector<SocketAddress>> {
    if (host != "two.test") return io_fail(IoKind::Other, "unknown");
    return std::vector<SocketAddress>{addr("127.0.0.2", port), addr("127.0.0.1", port)};
  });
  auto link = connect("two.test:" + std::to_string(echo.port()));
  ASSERT_TRUE(link) << link.error().message;
  ASSERT_TRUE(echo.wait_for_connections(1));
  ASSERT_EQ(echo.source_ports().size(), 1u);
  EXPECT_EQ(link->local_address(), addr("127.0.0.1", echo.source_ports()[0]));
  expect_keyed_echo(*link);
}

TEST_F(SocketClient, SilentAddressesEachGetAFullWindow) {
  ASSERT_TRUE(zvk_testing::proxies::drop_syns_to({"127.0.0.3", "127.0.0.4"})) << "nftables is needed";
  ScopedResolver resolver([&](const std::string&, std::uint16_t port) -> IoResult<std::vector<SocketAddress>> {
    return std::vector<SocketAddress>{addr("127.0.0.3", port), addr("127.0.0.4", port)};
  });
  auto start = std::chrono::steady_clock::now();
  auto link = connect("silent.test:9", std::nullopt, 300);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message, "Failed to connect to silent.test:9");
  EXPECT_GE(took, 600ms);
}

TEST_F(SocketClient, ResolverErrorsComeBackUnchanged) {
  auto unknown = connect("no-such-host.invalid:80");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message.starts_with("failed to lookup address information")) << unknown.error().message;
  auto no_port = connect("127.0.0.1");
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().message.find("Failed to connect"), std::string::npos) << no_port.error().message;
}

TEST_F(SocketClient, LargestTimeoutStillConnects) {
  FakeServer echo(zvk_testing::proxies::echo_script());
  auto link = connect(addr("127.0.0.1", echo.port()), std::nullopt, UINT64_MAX);
  ASSERT_TRUE(link) << link.error().message;
}

TEST_F(SocketClient, GivenLocalAddressIsReusedForASecondLink) {
  FakeServer first(zvk_testing::proxies::echo_script());
  FakeServer second(zvk_testing::proxies::echo_script());
  auto a = connect(addr("127.0.0.1", first.port()), addr("127.0.0.1", 0));
  ASSERT_TRUE(a) << a.error().message;
  auto b = connect(addr("127.0.0.1", second.port()), a->local_address());
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->local_address(), a->local_address());
}

// A connection from the unspecified address takes its port at the connect,
// so one local port serves several destinations: with two ports in the
// network's ephemeral range, two destinations take two connections each.
// (A port taken at the bind is held for every destination, and the third
// socket would find none.)
TEST_F(SocketClient, UnboundConnectionsShareLocalPortsAcrossDestinations) {
  // The range belongs to the test's private network.
  const char* range_file = "/proc/sys/net/ipv4/ip_local_port_range";
  auto set_ephemeral_range = [&](const std::string& text) {
    {
      std::ofstream out(range_file);
      out << text << "\n";
      if (!out.flush()) return false;
    }
    return zvk_testing::read_file(range_file) == text + "\n";
  };
  std::string saved_range = zvk_testing::read_file(range_file);
  ASSERT_FALSE(saved_range.empty());
  saved_range.pop_back();
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    FakeServer first(zvk_testing::proxies::echo_script(), std::nullopt, host);
    FakeServer second(zvk_testing::proxies::echo_script(), std::nullopt, host);
    std::uint16_t low = 40000;
    while (low == first.port() || low == second.port() || low + 1 == first.port() || low + 1 == second.port()) low += 2;
    const std::string range = std::to_string(low) + "\t" + std::to_string(low + 1);
    ASSERT_TRUE(set_ephemeral_range(range));
    std::vector<asio::ip::tcp::socket> held;
    for (std::uint16_t port : {first.port(), second.port(), first.port(), second.port()}) {
      auto s = run_coroutine(io, connect_direct_socket(addr(host, port), std::nullopt, 1000));
      ASSERT_TRUE(s) << "connection " << held.size() + 1 << ": " << s.error().message;
      const std::uint16_t local = s->local_endpoint().port();
      EXPECT_TRUE(local == low || local == low + 1) << local;
      held.push_back(std::move(*s));
    }
    ASSERT_TRUE(set_ephemeral_range(saved_range));
  }
}

TEST_F(SocketClient, Ipv4SocketAddressFromAnIpv6LocalTakesTheWildcardDnsDetour) {
  FakeServer echo(zvk_testing::proxies::echo_script(), std::nullopt, "::1");
  std::vector<std::string> asked;
  ScopedResolver resolver([&](const std::string& host, std::uint16_t port) -> IoResult<std::vector<SocketAddress>> {
    asked.push_back(host + ":" + std::to_string(port));
    if (host == "127.0.0.1.sslip.io") return std::vector<SocketAddress>{addr("127.0.0.1", port), addr("::1", port)};
    return std::vector<SocketAddress>{addr("127.0.0.1", port)};
  });
  auto link = connect(addr("127.0.0.1", echo.port()), addr("::", 0));
  ASSERT_TRUE(link) << link.error().message;
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "127.0.0.1.sslip.io:" + std::to_string(echo.port()));
  EXPECT_TRUE(link->local_address().address().is_v6());
  expect_keyed_echo(*link);

  // An answer without IPv6 fails with the domain.
  auto v4_only = run_coroutine(io, ipv6_via_wildcard_dns(addr("127.0.0.2", 21116)));
  ASSERT_FALSE(v4_only);
  EXPECT_EQ(v4_only.error().message, "Failed to get ipv6 from sslip.io");

  // A text target is never translated: the IPv6 local address cannot reach it.
  auto text = connect("127.0.0.1:" + std::to_string(echo.port()), addr("::", 0));
  ASSERT_FALSE(text);
  EXPECT_EQ(asked.back(), "127.0.0.1:" + std::to_string(echo.port())) << "the text target's own lookup";
}

// Real proxies from Debian, with the echo behind them.
class ThroughProxy : public SocketClient {
 protected:
  void SetUp() override {
    SocketClient::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    echo_server.emplace(zvk_testing::proxies::echo_script());
  }
  zvk_testing::TempDir dir;
  std::optional<FakeServer> echo_server;
  FakeServer& echo() { return *echo_server; }
  std::string echo_target() { return "127.0.0.1:" + std::to_string(echo().port()); }
};

TEST_F(ThroughProxy, Microsocks) {
  auto socks = zvk_testing::daemons::start_microsocks(dir.path());
  set_proxy("socks5://127.0.0.1:" + std::to_string(socks->port()));
  auto link = connect(echo_target());
  ASSERT_TRUE(link) << link.error().message;
  EXPECT_EQ(link->local_address().address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_NE(link->local_address().port(), (echo().wait_for_connections(1), echo().source_ports().at(0))) << "the local end is the proxy connection's";
  expect_keyed_echo(*link);
}

TEST_F(ThroughProxy, MicrosocksWithLoginAndAHostName) {
  auto socks = zvk_testing::daemons::start_microsocks(dir.path(), zvk_testing::daemons::Login{"ann", "s3cret"});
  set_proxy("127.0.0.1:" + std::to_string(socks->port()), "ann", "s3cret");
  auto link = connect("localhost:" + std::to_string(echo().port()));
  ASSERT_TRUE(link) << link.error().message;
  expect_keyed_echo(*link);
  set_proxy("127.0.0.1:" + std::to_string(socks->port()), "ann", "wrong");
  EXPECT_FALSE(connect(echo_target()));
}

TEST_F(ThroughProxy, Tinyproxy) {
  for (bool login : {false, true}) {
    SCOPED_TRACE(login);
    auto http = login ? zvk_testing::daemons::start_tinyproxy(dir.path(), zvk_testing::daemons::Login{"bo", "pw"})
                      : zvk_testing::daemons::start_tinyproxy(dir.path());
    std::string url = "http://127.0.0.1:" + std::to_string(http->port());
    if (login) {
      set_proxy(url);
      auto refused = connect(echo_target());
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message, "The HTTP code is not equal 200: 407");
    }
    set_proxy(url, login ? "bo" : "", login ? "pw" : "");
    auto link = connect(echo_target());
    ASSERT_TRUE(link) << link.error().message;
    expect_keyed_echo(*link);
  }
}

TEST_F(ThroughProxy, StunnelInFrontOfTinyproxy) {
  zvk_testing::pki::TestCa ca(dir.path(), "proxy");
  auto cert = ca.issue("stunnel", {});
  zvk_testing::ScopedEnv roots("SSL_CERT_FILE", ca.ca_file());
  auto http = zvk_testing::daemons::start_tinyproxy(dir.path());
  auto tls = zvk_testing::daemons::start_stunnel(dir.path(), cert.cert_file, cert.key_file, http->port());
  set_proxy("https://127.0.0.1:" + std::to_string(tls->port()));
  auto link = connect(echo_target());
  ASSERT_TRUE(link) << link.error().message;
  expect_keyed_echo(*link);
}

}  // namespace
}  // namespace zvk_common::socket_client
