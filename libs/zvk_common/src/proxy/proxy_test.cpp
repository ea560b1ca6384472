#include "libs/zvk_common/src/proxy/proxy.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "libs/testing/net/netns.h"

namespace zvk_common::proxy {
namespace {

namespace asio = boost::asio;
using K = ProxyConnectError::Kind;

SocketAddress addr(const char* ip, std::uint16_t port) { return SocketAddress(asio::ip::make_address(ip), port); }

ProxyResult<SocketAddress> resolve(const ProxyEndpoint& endpoint) {
  asio::io_context io;
  auto f = asio::co_spawn(io, resolve_proxy_address(endpoint), asio::use_future);
  io.run();
  return f.get();
}

// Name lookups stay on this machine: a private network with loopback only.
class ProxyUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    ZVK_REQUIRE_PRIVATE_NETWORK();
  }
};

TEST_F(ProxyUrl, EndpointsFromTypedText) {
  struct Case {
    const char* text;
    ProxyKind kind;
    std::variant<SocketAddress, std::string> server;
    const char* address;  // proxy_server_address
    const char* name;     // proxy_server_name
  } cases[] = {
      {"192.0.2.1:1080", ProxyKind::Socks5, addr("192.0.2.1", 1080), "192.0.2.1:1080", "192.0.2.1"},
      {"[2001:db8::1]:1081", ProxyKind::Socks5, addr("2001:db8::1", 1081), "[2001:db8::1]:1081", "2001:db8::1"},
      {"socks5://192.0.2.7", ProxyKind::Socks5, addr("192.0.2.7", 1080), "192.0.2.7:1080", "192.0.2.7"},
      {"http://PROXY.Example", ProxyKind::Http, std::string("proxy.example"), "proxy.example:80", "proxy.example"},
      {"https://proxy.example:443", ProxyKind::Https, std::string("proxy.example"), "proxy.example:443",
       "proxy.example"},
      {"https://proxy.example:8443", ProxyKind::Https, std::string("proxy.example:8443"), "proxy.example:8443",
       "proxy.example"},
      {"http://[::1]:8080", ProxyKind::Http, std::string("[::1]:8080"), "[::1]:8080", "::1"},
      {"http://10.0.0.1:3128/path?q=1#frag", ProxyKind::Http, std::string("10.0.0.1:3128"), "10.0.0.1:3128",
       "10.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = proxy_from_url(c.text, 1234);
    ASSERT_TRUE(e) << e.error().display();
    EXPECT_EQ(e->kind, c.kind);
    EXPECT_EQ(e->server, c.server);
    EXPECT_EQ(e->timeout_ms, 1234u);
    EXPECT_FALSE(e->credentials);
    EXPECT_EQ(proxy_server_address(*e).value_or("?"), c.address);
    EXPECT_EQ(proxy_server_name(*e).value_or("?"), c.name);
  }
}

TEST_F(ProxyUrl, BareHostNameResolvesToItsFirstAddressOnPort1080) {
  auto e = proxy_from_url("localhost", 0);
  ASSERT_TRUE(e) << e.error().display();
  ASSERT_EQ(e->kind, ProxyKind::Socks5);
  const auto& a = std::get<SocketAddress>(e->server);
  EXPECT_TRUE(a.address().is_loopback()) << socket_address_text(a);
  EXPECT_EQ(a.port(), 1080);
}

TEST_F(ProxyUrl, Errors) {
  struct Case {
    const char* text;
    K kind;
    const char* display;
  } cases[] = {
      {"proxy.example:8080", K::UrlBadScheme, "The url is error: proxy.example:8080"},
      {"Proxy.Example:8080", K::UrlBadScheme, "The url is error: proxy.example:8080"},
      {"socks4://192.0.2.1:1080", K::UrlBadScheme, "The url is error: socks4"},
      {"socks5h://192.0.2.1:1080", K::UrlBadScheme, "The url is error: socks5h"},
      {"[::1", K::UrlParseScheme, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = proxy_from_url(c.text, 0);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), c.kind) << e.error().debug();
    if (c.display) {
      EXPECT_EQ(e.error().display(), c.display);
    }
  }
  // A name the resolver cannot answer is the resolver's I/O error.
  auto e = proxy_from_url("socks5://no-such-host.invalid:1080", 0);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), K::IoError) << e.error().debug();
  EXPECT_TRUE(e.error().display().starts_with("IO Error: ")) << e.error().display();
}

TEST(ProxyErrorText, DisplayAndDebugForms) {
  EXPECT_EQ(ProxyConnectError::url_parse(url::ParseError{url::ParseErrorKind::EmptyHost}).display(),
            "The url parse error: empty host");
  EXPECT_EQ(ProxyConnectError::http_code(407).display(), "The HTTP code is not equal 200: 407");
  EXPECT_EQ(ProxyConnectError::header_too_long(8192).display(),
            "The maximum response header length is exceeded: 8192");
  EXPECT_EQ(ProxyConnectError::end_of_file().display(), "The end of file is reached");
  EXPECT_EQ(ProxyConnectError::no_http_code().display(), "No HTTP code was found in the response");
  EXPECT_EQ(ProxyConnectError::address_resolution("h:1").display(), "The proxy address resolution failed: h:1");
  EXPECT_EQ(ProxyConnectError::target_parse("x").display(), "Target parse error: x");
  EXPECT_EQ(ProxyConnectError::http_parse("bad").display(), "HTTP parse error: bad");
  EXPECT_EQ(ProxyConnectError::io(IoError{IoKind::TimedOut, "timed out"}).display(), "IO Error: timed out");
  EXPECT_EQ(ProxyConnectError::end_of_file().debug(), "EndOfFile");
  EXPECT_EQ(ProxyConnectError::http_code(502).debug(), "HttpCode200(502)");
  EXPECT_EQ(ProxyConnectError::url_bad_scheme("socks4").debug(), "UrlBadScheme(\"socks4\")");
}

TEST_F(ProxyUrl, CredentialsFromUrlAndSetting) {
  // Escapes stay as written; no password means no credentials.
  auto e = proxy_from_url("http://us%40er:p%3Ass@proxy.example:3128", 0);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->credentials);
  EXPECT_EQ(e->credentials->username, "us%40er");
  EXPECT_EQ(e->credentials->password, "p%3Ass");
  EXPECT_EQ(std::get<std::string>(e->server), "proxy.example:3128");
  EXPECT_FALSE(proxy_from_url("http://user@proxy.example", 0)->credentials);
  EXPECT_FALSE(proxy_from_url("http://user:@proxy.example", 0)->credentials);

  struct Case {
    const char* user;
    const char* pass;
    const char* want_user;
    const char* want_pass;
  } cases[] = {
      {"alice", "secret", "alice", "secret"},  // both set: the setting wins
      {"alice", "", "u", "p"},                 // one half: the URL's pair stays
      {"", "secret", "u", "p"},
      {"", "", "u", "p"},
  };
  for (const auto& c : cases) {
    auto s = proxy_from_setting("socks5://u:p@192.0.2.1:1080", c.user, c.pass, 5);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->credentials) << c.user << "/" << c.pass;
    EXPECT_EQ(s->credentials->username, c.want_user);
    EXPECT_EQ(s->credentials->password, c.want_pass);
  }
  auto none = proxy_from_setting("192.0.2.1:1080", "alice", "", 5);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->credentials);
}

TEST(ProxyConnect, RequestHeadIsExact) {
  ProxyEndpoint plain;
  plain.kind = ProxyKind::Http;
  plain.server = std::string("proxy.example:3128");
  auto target = bracket_ipv6_host(ConnectTarget(addr("2001:db8::5", 443)));
  EXPECT_EQ(target.host, "[2001:db8::5]");
  EXPECT_EQ(target.port, 443);
  EXPECT_EQ(http_connect_request(plain, target.host, target.port),
            "CONNECT [2001:db8::5]:443 HTTP/1.1\r\nHost: [2001:db8::5]:443\r\n\r\n");

  auto with_auth = proxy_with_auth(plain, "us%40er", "p%3Ass");
  // Base64 of "us%40er:p%3Ass", escapes encoded as written.
  EXPECT_EQ(http_connect_request(with_auth, "rs.example", 21116),
            "CONNECT rs.example:21116 HTTP/1.1\r\nHost: rs.example:21116\r\n"
            "Proxy-Authorization: Basic dXMlNDBlcjpwJTNBc3M=\r\n\r\n");

  EXPECT_EQ(bracket_ipv6_host(ConnectTarget(addr("192.0.2.9", 80))), (HostPort{"192.0.2.9", 80}));
  EXPECT_EQ(bracket_ipv6_host(ConnectTarget(HostPort{"Name.Example", 8080})), (HostPort{"Name.Example", 8080}));
}

TEST_F(ProxyUrl, ResolvesServerAddress) {
  auto socks = proxy_from_url("192.0.2.1:1080", 0);
  EXPECT_EQ(resolve(*socks).value(), addr("192.0.2.1", 1080));
  auto v6 = proxy_from_url("https://[::1]", 0);
  EXPECT_EQ(resolve(*v6).value(), addr("::1", 443));
  auto named = proxy_from_url("http://localhost:3128", 0);
  auto r = resolve(*named);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->address().is_loopback());
  EXPECT_EQ(r->port(), 3128);
  auto unknown = proxy_from_url("http://no-such-host.invalid", 0);
  auto bad = resolve(*unknown);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), K::IoError);
}

}  // namespace
}  // namespace zvk_common::proxy
