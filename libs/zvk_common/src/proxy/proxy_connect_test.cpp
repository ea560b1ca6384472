/*
 * Runs the proxied connect and its two pure parsers against literal inputs and scripted local
 * servers. Target and response-head parsing are checked without a network; the fixtures then drive
 * a whole connect on one io_context, while each fake server plays its fixed part and notes what
 * reached it. Assertions compare the returned tunnel or error text with those notes, and with
 * captured log lines or the list of TLS attempts. The insecure-fallback option and the remembered
 * TLS choices outlive a single connect, so the HTTPS tests clear the cache and set the option
 * before they start a server.
 */
#include "libs/zvk_common/src/proxy/proxy_connect.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "libs/testing/net/pki.h"
#include "libs/testing/proxies/fake_server.h"
#include "libs/testing/proxies/helpers.h"
#include "libs/testing/proxies/tls_attempts.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/proxy/http_head.h"
#include "libs/zvk_common/src/tls/tls_choice.h"
#include "libs/zvk_common/src/tls/tls_connector.h"
#include "libs/zvk_common/src/verifier/builtin_tls.h"

namespace zvk_common::proxy {
namespace {

namespace asio = boost::asio;
using zvk_testing::proxies::AttemptLog;
using zvk_testing::proxies::Conn;
using zvk_testing::proxies::FakeServer;
using zvk_testing::proxies::run_coroutine;

// make_address throws on text that is no IP address, so this takes address literals and never host
// names.
SocketAddress addr(const char* ip, std::uint16_t port) { return SocketAddress(asio::ip::make_address(ip), port); }

// The limits are tested from both sides: a host of 255 bytes passes and 256 fails, and port 65536
// is one above the 16-bit range. A missing port, an empty one and one with a letter all end in the
// same error kind.
TEST(ProxyTarget, FormsOfTheTarget) {
  EXPECT_EQ(to_proxy_target(Target("192.0.2.1:80")), ConnectTarget(addr("192.0.2.1", 80)));
  EXPECT_EQ(to_proxy_target(Target("[2001:db8::1]:443")), ConnectTarget(addr("2001:db8::1", 443)));
  EXPECT_EQ(to_proxy_target(Target("rs.example:21116")), ConnectTarget(HostPort{"rs.example", 21116}));
  EXPECT_EQ(to_proxy_target(Target(addr("::1", 9))), ConnectTarget(addr("::1", 9)));
  EXPECT_EQ(to_proxy_target(Target(std::string(255, 'a') + ":1")), ConnectTarget(HostPort{std::string(255, 'a'), 1}));
  for (std::string bad : std::vector<std::string>{"rs.example", "rs.example:", "rs.example:65536", "rs.example:x1", std::string(256, 'a') + ":1"}) {
    auto r = to_proxy_target(Target(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ProxyConnectError::Kind::TargetParseError);
  }
}

// The parser has three outcomes: a code, success without a code when the head is just the blank
// line, and an error. The caller must tell the second from the third, so the table keeps `code`
// and `ok` apart.
TEST(HttpHead, StatusLinesAndHeaders) {
  struct Case {
    const char* head;
    std::optional<std::uint16_t> code;  // nullopt with ok: no status line
    bool ok;
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", 200, true},
      {"HTTP/1.0 200 OK\r\nProxy-agent: x\r\n\r\n", 200, true},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", 403, true},
      {"HTTP/1.1 200\r\n\r\n", 200, true},
      {"\r\n\r\n", std::nullopt, true},
      {"HTTP/2 200 OK\r\n\r\n", std::nullopt, false},
      {"HTTP/1.1 20 OK\r\n\r\n", std::nullopt, false},
      {"HTTP/1.1 200 OK\r\nbad header\r\n\r\n", std::nullopt, false},
      {"HTTP/1.1 200 OK\rX\r\n\r\n", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = parse_response_head(c.head, 16);
    // This has to be an ASSERT: the line below dereferences the result, which is only valid when
    // it holds a value.
    ASSERT_EQ(r.has_value(), c.ok) << c.head;
    if (c.ok) {
      EXPECT_EQ(*r, c.code) << c.head;
    }
  }
  // X-0 to X-15 fill the limit of 16 exactly and still parse; adding X-16 makes seventeen and
  // turns the same head into an error.
  std::string sixteen = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 16; ++i) sixteen += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_TRUE(parse_response_head(sixteen + "\r\n", 16));
  auto seventeen = parse_response_head(sixteen + "X-16: v\r\n\r\n", 16);
  ASSERT_FALSE(seventeen);
  EXPECT_EQ(seventeen.error(), "too many headers");
}

// The value stays in the shared map until the next write, so a test that depends on the fallback
// has to set it itself, also when it wants "N".
void set_insecure_fallback(const std::string& value) {
  config::OVERRIDE_OPTION_MAP().write([&](auto& m) { m["allow-insecure-tls-fallback"] = value; });
}

class ProxiedConnect : public ::testing::Test {
 protected:
  void SetUp() override { ZVK_NEED_PRIVATE_NETWORK(); }

  // Empty user and password mean a connect without login. The local address is left open, which is
  // why tests learn the source port from the tunnel or the proxy.
  IoResult<ProxyTunnel> connect(const std::string& url, Target target, std::uint64_t timeout_ms = 2000,
                                const std::string& user = {}, const std::string& password = {}) {
    config::Socks5Server setting{url, user, password};
    return run_coroutine(io, proxy_connect(setting, std::move(target), std::nullopt, timeout_ms));
  }

  // Writes and reads a few bytes through the tunnel.
  std::string through(ProxyTunnel& tunnel, const std::string& text, std::size_t expect) {
    // The coroutine reaches its captures through this closure object, not through its own frame.
    // The closure therefore needs a name and must live until run_coroutine has returned.
    auto body = [&]() -> asio::awaitable<std::string> {
      // as_tuple hands the error code back as a value; with plain use_awaitable a failed write
      // would throw out of the coroutine.
      auto [wec, wn] = co_await asio::async_write(tunnel.stream, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec) co_return "write failed";
      std::string got(expect, '\0');
      // async_read ends when the buffer is full or an error comes. If 10 bytes are expected and
      // the peer closes after 5, n is 5 and the resize leaves just those, so the comparison shows
      // what really arrived.
      auto [ec, n] = co_await asio::async_read(tunnel.stream, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
      got.resize(n);
      co_return got;
    };
    return run_coroutine(io, body());
  }

  // Sockets inside a tunnel belong to this context. Tunnels are locals of the test body and so are
  // destroyed before the fixture and its context.
  asio::io_context io;
  zvk_testing::TempDir dir;
};

// Answers CONNECT with the given bytes and then closes.
FakeServer::Script answer(std::string reply, std::vector<std::string>* requests = nullptr, std::mutex* m = nullptr) {
  // The reply is copied into the script, but the vector and the mutex are held by pointer and must
  // outlive the server. A caller that passes `requests` has to pass `m` as well.
  return [reply, requests, m](Conn& c) {
    std::string head = c.read_until("\r\n\r\n");
    if (requests) {
      std::lock_guard lock(*m);
      requests->push_back(head);
    }
    // The reply goes out only after the request is recorded. A client that has seen the reply can
    // thus count on its request being in the vector.
    c.write(reply);
  };
}

TEST_F(ProxiedConnect, ConnectRequestAndTheResponseHead) {
  std::mutex m;
  std::vector<std::string> requests;
  FakeServer proxy(answer("HTTP/1.1 200 OK\r\n\r\n", &requests, &m));
  std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
  EXPECT_TRUE(connect(url, Target(addr("::1", 443))));
  EXPECT_TRUE(connect(url, Target("rs.example:21116"), 2000, "ann", "pw"));
  ASSERT_EQ(requests.size(), 2u);
  // An IPv6 target keeps its brackets in both the request line and Host. No authorization header
  // appears without credentials; the second request carries the Basic form of "ann:pw".
  EXPECT_EQ(requests[0], "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n");
  EXPECT_EQ(requests[1],
            "CONNECT rs.example:21116 HTTP/1.1\r\nHost: rs.example:21116\r\nProxy-Authorization: Basic YW5uOnB3\r\n\r\n");

  // The oversized head is one byte over the 4096 limit: 20 bytes up to "X: ", 4073 filler bytes
  // and 4 closing bytes make 4097. The unterminated one of 10000 bytes must fail as well, with its
  // count left open.
  struct Case {
    std::string reply;
    std::string error;  // prefix of the error text
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "The HTTP code is not equal 200: 407"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "The HTTP code is not equal 200: 403"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(4097 - 24, 'a') + "\r\n\r\n",
       "The maximum response header length is exceeded: 4097"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(10000, 'a'), "The maximum response header length is exceeded: "},
      {"HTTP/1.1 200 OK\r\n" + [] {
         std::string h;
         // Seventeen short lines keep the whole head at 162 bytes, so the header count is what
         // fails here and not the length limit.
         for (int i = 0; i < 17; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
         return h;
       }() + "\r\n",
       "HTTP parse error: "},
      {"HTTP/1.1 200 OK\r\nX-Half", "The end of file is reached"},
      {"\r\n\r\n", "No HTTP code was found in the response"},
      {"HTTP/1.1 200 \xff\r\n\r\n", "IO Error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 40));
    FakeServer bad(answer(c.reply));
    auto r = connect("http://127.0.0.1:" + std::to_string(bad.port()), Target("rs.example:1"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
  }
}

TEST_F(ProxiedConnect, TunnelBytesInTheHeadsPacketAreReadFirst) {
  FakeServer echo(zvk_testing::proxies::echo_script());
  FakeServer proxy(zvk_testing::proxies::connect_proxy_script("HTTP/1.1 200 OK\r\n\r\nEARLY"));
  auto tunnel = connect("http://127.0.0.1:" + std::to_string(proxy.port()), Target("127.0.0.1:" + std::to_string(echo.port())));
  ASSERT_TRUE(tunnel) << tunnel.error().message;
  // "EARLY" came behind the response head and "later" returns from the echo server, 5 bytes each.
  // Getting all 10 in this order shows that the head parser neither dropped nor delayed the
  // surplus.
  EXPECT_EQ(through(*tunnel, "later", 10), "EARLYlater");
  ASSERT_TRUE(proxy.wait_for_connections(1));
  EXPECT_EQ(tunnel->local_address.port(), proxy.source_ports().at(0));
}

TEST_F(ProxiedConnect, Socks5GreetingTraceAndReply) {
  std::mutex m;
  std::string greeting, request;
  // A reply with a domain BND.ADDR, then the tunnel says hello.
  FakeServer socks([&](Conn& c) {
    std::string g = c.read_exact(3);
    // The length is given because the literal contains a zero byte, at which the one-argument
    // string constructor would stop.
    c.write(std::string("\x05\x00", 2));
    std::string head = c.read_exact(5);
    // The fifth byte is the length of the domain name, and two port bytes follow it: 10 + 2 = 12
    // here. The cast keeps a length above 127 from turning negative where char is signed.
    std::string rest = c.read_exact(static_cast<unsigned char>(head[4]) + 2);
    {
      std::lock_guard lock(m);
      greeting = g;
      request = head + rest;
    }
    // The reply is 4 fixed bytes, a length byte of 9, the 9-byte name and 2 port bytes, 16 in all.
    // "hello" is sent in the same write, so a client that misjudges the reply length spoils the
    // tunnel data.
    c.write(std::string("\x05\x00\x00\x03\x09proxy.lan\x00\x50", 16) + "hello");
  });
  zvk_common::log::Capture capture;
  std::string url = "socks5://127.0.0.1:" + std::to_string(socks.port());
  // A user name without a password is no login: method 0 only.
  auto tunnel = connect(url, Target("rs.example:21116"), 2000, "ann", "");
  ASSERT_TRUE(tunnel) << tunnel.error().message;
  EXPECT_EQ(greeting, std::string("\x05\x01\x00", 3));
  // After the 4 fixed bytes come the length 10, the name and the port in network byte order: 0x52
  // * 256 + 0x7c = 20992 + 124 = 21116.
  EXPECT_EQ(request, std::string("\x05\x01\x00\x03\x0ars.example\x52\x7c", 17));
  // The empty text sends nothing, so this only reads. Any unread rest of the SOCKS5 reply would
  // show up in front of "hello".
  EXPECT_EQ(through(*tunnel, "", 5), "hello") << "the whole reply was consumed";
  EXPECT_TRUE(capture.contains("Connect to proxy server"));
  EXPECT_TRUE(capture.contains("Connect to remote socket5 proxy server: 127.0.0.1:" + std::to_string(socks.port())));
}

TEST_F(ProxiedConnect, Socks5RefusalsAndLongCredentials) {
  FakeServer refusing([](Conn& c) {
    c.read_exact(3);
    c.write(std::string("\x05\x00", 2));
    // An IPv4 request has a fixed size: 4 leading bytes, 4 address bytes and 2 port bytes.
    c.read_exact(10);
    c.write(std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  });
  // The setting has no scheme here, and the SOCKS5 error text expected below shows that such a
  // setting is taken as a SOCKS5 proxy.
  auto r = connect("127.0.0.1:" + std::to_string(refusing.port()), Target(addr("192.0.2.1", 80)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SOCKS5 connection refused");

  FakeServer none([](Conn& c) {
    c.read_exact(3);
    // In RFC 1928 method 0xff means that no offered method is acceptable. The greeting is 3 bytes
    // with a login too, since only the one method is offered.
    c.write(std::string("\x05\xff", 2));
  });
  r = connect("127.0.0.1:" + std::to_string(none.port()), Target(addr("192.0.2.1", 80)), 2000, "u", "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SOCKS5 server accepts none of the offered methods");

  // Over 255 bytes fails before anything is sent.
  r = connect("127.0.0.1:" + std::to_string(none.port()), Target(addr("192.0.2.1", 80)), 2000, std::string(256, 'u'), "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SOCKS5 user name or password longer than 255 bytes");
}

TEST_F(ProxiedConnect, TargetWithoutPortFailsBeforeAnyConnection) {
  FakeServer proxy(zvk_testing::proxies::echo_script());
  zvk_common::log::Capture capture;
  for (std::string scheme : {"socks5", "http", "https"}) {
    auto r = connect(scheme + "://127.0.0.1:" + std::to_string(proxy.port()), Target("rs.example"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Target parse error: ")) << r.error().message;
  }
  // One log line for each of the three schemes, yet no connection: the target is parsed after the
  // proxy type is chosen and logged, but before a socket is opened.
  EXPECT_EQ(capture.count("Connect to proxy server"), 3u);
  EXPECT_EQ(proxy.connections(), 0);
}

class HttpsProxy : public ProxiedConnect {
 protected:
  void SetUp() override {
    ProxiedConnect::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Without this
    // check the certificate and the echo server would still be set up.
    if (IsSkipped() || HasFatalFailure()) return;
    cert = zvk_testing::pki::self_signed(dir.path(), "proxy", {});
    echo.emplace(zvk_testing::proxies::echo_script());
  }
  std::string url_of(const FakeServer& s) { return "https://127.0.0.1:" + std::to_string(s.port()); }
  std::string key_of(const FakeServer& s) { return "https://127.0.0.1:" + std::to_string(s.port()); }
  Target echo_target() { return Target("127.0.0.1:" + std::to_string(echo->port())); }
  zvk_testing::pki::ServerCert cert;
  // Optional because the server is started in SetUp, after the network check, and not when the
  // fixture is constructed.
  std::optional<FakeServer> echo;
};

TEST_F(HttpsProxy, AttemptOrderByTheRememberedKind) {
  // Every attempt fails: the certificate is self-signed and, accepted, the
  // proxy still refuses the tunnel.
  zvk_testing::proxies::TlsIdentity id{cert.cert_file, cert.key_file};
  // A remembered kind gives exactly one attempt, and its flag counts only with the option at "Y".
  // With nothing remembered, "Y" inserts an accepting attempt between the two validating ones.
  // That attempt gets through TLS but meets the 403, so the platform attempt still follows.
  struct Case {
    const char* option;
    std::optional<tls::TlsType> remembered;
    bool flag;
    std::vector<std::string> attempts;
  } cases[] = {
      {"N", std::nullopt, false, {"Builtin", "Platform"}},
      {"N", tls::TlsType::BuiltinTls, true, {"Builtin"}},
      {"N", tls::TlsType::PlatformTls, true, {"Platform"}},
      {"Y", std::nullopt, false, {"Builtin", "Builtin+accept", "Platform"}},
      {"Y", tls::TlsType::BuiltinTls, true, {"Builtin+accept"}},
      {"Y", tls::TlsType::BuiltinTls, false, {"Builtin"}},
      {"Y", tls::TlsType::PlatformTls, true, {"Platform+accept"}},
      {"Y", tls::TlsType::PlatformTls, false, {"Platform"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + (c.remembered ? std::string(tls::tls_type_name(*c.remembered)) : "none") +
                 (c.flag ? " true" : " false"));
    tls::clear_tls_choice_cache();
    set_insecure_fallback(c.option);
    // The server must exist before a choice is stored, because its port is part of the URL under
    // which the choice is remembered.
    FakeServer proxy(answer("HTTP/1.1 403 Forbidden\r\n\r\n"), id);
    if (c.remembered) tls::store_tls_choice(url_of(proxy), *c.remembered, c.flag);
    AttemptLog log;
    auto r = connect(url_of(proxy), echo_target());
    ASSERT_FALSE(r);
    EXPECT_EQ(log.attempts, c.attempts);
    // Attempts that reject the certificate count too, since the proxy sees a handshake for each of
    // them.
    EXPECT_EQ(proxy.tls_handshakes(), static_cast<int>(c.attempts.size()));
    if (!c.remembered) {
      EXPECT_EQ(tls::cached_tls_type(url_of(proxy)), std::nullopt) << "a failure stores nothing";
    }
  }
}

TEST_F(HttpsProxy, SelfSignedProxyWorksOnTheSecondAttemptAndIsRemembered) {
  tls::clear_tls_choice_cache();
  set_insecure_fallback("Y");
  FakeServer proxy(zvk_testing::proxies::connect_proxy_script(), zvk_testing::proxies::TlsIdentity{cert.cert_file, cert.key_file});
  AttemptLog log;
  auto tunnel = connect(url_of(proxy), echo_target());
  ASSERT_TRUE(tunnel) << tunnel.error().message;
  EXPECT_EQ(log.attempts, (std::vector<std::string>{"Builtin", "Builtin+accept"}));
  EXPECT_EQ(through(*tunnel, "abc", 3), "abc");
  EXPECT_EQ(tls::cached_tls_type("https://127.0.0.1:" + std::to_string(proxy.port())), tls::TlsType::BuiltinTls);
  EXPECT_EQ(tls::cached_accept_invalid_cert("https://127.0.0.1:" + std::to_string(proxy.port())), true);
  // The fallback ran over a connection of its own; the tunnel reports the first.
  ASSERT_TRUE(proxy.wait_for_connections(2));
  // Two connections were made, and the fallback's tunnel runs over the second. Index 0 is the
  // source port of the first, which is the one reported.
  EXPECT_EQ(tunnel->local_address.port(), proxy.source_ports().at(0));

  log.attempts.clear();
  auto again = connect(url_of(proxy), echo_target());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(log.attempts, (std::vector<std::string>{"Builtin+accept"}));
  // Two handshakes came from the first connect and one from this one, so the remembered choice
  // skipped the validating attempt.
  EXPECT_EQ(proxy.tls_handshakes(), 3);
}

TEST_F(HttpsProxy, TrustedProxyValidatesAndRememberedPlainIsRefused) {
  tls::clear_tls_choice_cache();
  set_insecure_fallback("N");
  zvk_testing::pki::TestCa ca(dir.path(), "ca");
  auto issued = ca.issue("issued", {});
  // The variable makes the test CA a trusted root and must be set before the connect. With the
  // option at "N", success then depends on real validation of the issued certificate.
  zvk_testing::ScopedEnv roots("SSL_CERT_FILE", ca.ca_file());
  FakeServer proxy(zvk_testing::proxies::connect_proxy_script(), zvk_testing::proxies::TlsIdentity{issued.cert_file, issued.key_file});
  auto tunnel = connect(url_of(proxy), echo_target());
  ASSERT_TRUE(tunnel) << tunnel.error().message;
  EXPECT_EQ(through(*tunnel, "xyz", 3), "xyz");
  EXPECT_EQ(tls::cached_tls_type(url_of(proxy)), tls::TlsType::BuiltinTls);

  // This replaces the choice remembered by the connect above, under the same URL, so the next
  // connect finds Plain although the proxy itself is unchanged.
  tls::store_tls_choice(url_of(proxy), tls::TlsType::Plain, false);
  auto plain = connect(url_of(proxy), echo_target());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "Unreachable, TlsType::Plain in HTTPS proxy");
}

TEST_F(HttpsProxy, SilentHandshakeEndsAfterOneWindow) {
  tls::clear_tls_choice_cache();
  set_insecure_fallback("Y");
  // The server accepts but never answers the TLS hello, as the text it waits for does not come.
  // The connect to the proxy succeeds, and the window that passes is the one of the first TLS
  // attempt.
  FakeServer silent([](Conn& c) { c.read_until("never"); });
  AttemptLog log;
  auto start = std::chrono::steady_clock::now();
  auto r = connect(url_of(silent), echo_target(), 300);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "deadline has elapsed");
  EXPECT_EQ(r.error().kind, IoKind::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // With "Y" and nothing remembered, three attempts would be possible. One attempt over one
  // connection shows that a time-out, unlike a TLS failure, ends the connect at once.
  EXPECT_EQ(log.attempts.size(), 1u);
  EXPECT_EQ(silent.connections(), 1);
}

}  // namespace
}  // namespace zvk_common::proxy
