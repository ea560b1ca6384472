/*
 * Checks the tunnel's text helpers with tables, then whole requests against a test server. The
 * fixture points the global options at its own server, so each request takes the real path: option
 * lookup, connect, key exchange, message, answer. A test sets the server's behaviour before its
 * request, then looks at the returned text and, where the traffic matters, at the server's
 * records. On a secured link message 0 is the client's reply bundle and message 1 the request.
 */
#include "src/common/rendezvous_tunnel.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>

#include "libs/testing/proxies/helpers.h"
#include "libs/testing/rendezvous_server/rendezvous_server.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/envelope/envelope.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/url/url.h"

namespace vodozarezuv::common {
namespace {

namespace asio = boost::asio;
namespace envelope = zvk_common::envelope;
namespace rv = zvk_testing::rendezvous;
using namespace std::chrono_literals;
using zvk_testing::proxies::run_coroutine;

// Writes to the global override map, which the tunnel reads during the request, so it must be
// called before request().
void set(const std::string& key, const std::string& value) {
  zvk_common::config::OVERRIDE_OPTION_MAP().write([&](auto& m) { m[key] = value; });
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An empty error means that the server could make the request; tunnel_http_request() fails only on
// a non-empty one.
envelope::TunnelHttpResponse response(std::int32_t status, const std::string& body, const std::string& error = {}) {
  envelope::TunnelHttpResponse r;
  r.status = status;
  r.body = bytes_of(body);
  r.error = error;
  return r;
}

// "beef:1234" is made of hex groups alone, so it is taken for an IPv6 literal and not for a host
// with a port. "::1" doesn't match the pattern; its colon then makes it pass unchanged, as
// "rs.example:443" does.
TEST(WithDefaultPort, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"rs.example", "rs.example:21116"},   {"10.0.0.1", "10.0.0.1:21116"},
      {"fe80::1", "[fe80::1]:21116"},       {"beef:1234", "[beef:1234]:21116"},
      {"", ":21116"},                       {"rs.example:443", "rs.example:443"},
      {"[fe80::1]:9000", "[fe80::1]:9000"}, {"::1", "::1"},
      {"[fe80::1]", "[fe80::1]"},           {"2001:db8:0:0:0:0:0:1", "[2001:db8:0:0:0:0:0:1]:21116"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(with_default_port(in, 21116), out) << in;
  // A long run of hex groups neither crashes nor takes the stack.
  std::string groups;
  while (groups.size() < 100000) groups += "abcd:";
  // 20000 groups of five characters and a final "1" make a complete literal of 100001 characters.
  groups += "1";
  EXPECT_EQ(with_default_port(groups, 21116), "[" + groups + "]:21116");
  // A trailing ":" leaves the last group empty, so the text no longer matches and the colon rule
  // returns it as it came.
  EXPECT_EQ(with_default_port(groups + ":", 21116), groups + ":");
}

TEST(JsonContentTypeHeader, Cases) {
  using H = std::vector<std::pair<std::string, std::string>>;
  const std::pair<std::optional<std::string>, H> cases[] = {
      {"X-Token: abc", {{"Content-Type", "application/json"}, {"X-Token", "abc"}}},
      {"content-TYPE: text/plain", {{"content-TYPE", "text/plain"}}},
      {"Content-Type: text/plain", {{"Content-Type", "text/plain"}}},
      {"A: b: c", {{"Content-Type", "application/json"}, {"A", "b: c"}}},
      {"A:b", {{"Content-Type", "application/json"}}},
      {": v", {{"Content-Type", "application/json"}, {"", "v"}}},
      {"N: ", {{"Content-Type", "application/json"}, {"N", ""}}},
      {"", {{"Content-Type", "application/json"}}},
      {std::nullopt, {{"Content-Type", "application/json"}}},
  };
  for (const auto& [in, expected] : cases) {
    auto list = json_content_type_header(in ? std::optional<std::string_view>(*in) : std::nullopt);
    H got;
    // Collected as pairs in a list, so the order counts as well: the default header comes before
    // the given one.
    for (const auto& h : list) got.emplace_back(h.name, h.value);
    EXPECT_EQ(got, expected) << in.value_or("(none)");
  }
}

// Rewrites the server, key and WebSocket options before each test, so a value changed by one test
// doesn't reach the next. The options can be set only after the server has started, because its
// address and key come from it.
class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    ZVK_NEED_PRIVATE_NETWORK();
    server.emplace(rv::ServerOptions{.websocket = true});
    set("custom-rendezvous-server", server->address());
    set("key", server->public_key_text());
    set("allow-websocket", "N");
  }

  // The defaults match what the tests look for at the server: path "/api/x" and the body "{}".
  Result<std::string> request(const std::string& url = "http://api.example/api/x",
                              std::optional<std::string> header = std::nullopt) {
    return run_coroutine(io, tunnel_http_request(url, bytes_of("{}"), header, limits));
  }

  zvk_testing::TempHome home;
  asio::io_context io;
  std::optional<rv::RendezvousServer> server;
  // Far below the production limits to keep the failing cases quick, with the step shorter than
  // the whole so that either can be the first to end.
  TunnelLimits limits{.whole = 900ms, .key_exchange_step = 300ms};
};

// Behaviours made whole before they go into a table: g++ 12 at -O3 misjudges
// the clean-up of a std::function member inside a braced array of designated
// initializers.
rv::Behaviour serving(std::function<envelope::TunnelHttpResponse(const envelope::TunnelHttpRequest&)> tunnel) {
  rv::Behaviour b;
  b.tunnel = std::move(tunnel);
  return b;
}
rv::Behaviour answering(rv::Answer answer) {
  rv::Behaviour b;
  b.answer = answer;
  return b;
}

TEST_F(Tunnel, AnswersOfTheServer) {
  const envelope::Bytes garbage = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  // The expected text comes from the parser itself, so the test follows its wording and checks
  // only that the tunnel passes it on.
  const std::string garbage_text(envelope::parse_server_envelope(garbage).error().text());
  struct Case {
    const char* name;
    rv::Behaviour behaviour;
    // A value means the request must succeed with this body; no value means it must fail with the
    // error text. So a 503 is a success with body "b", while a set error wins over a status of
    // 200.
    std::optional<std::string> body;
    std::string error;
  } cases[] = {
      {"status 503", serving([](auto&) { return response(503, "b"); }), "b", ""},
      {"error", serving([](auto&) { return response(200, "ignored", "x"); }), std::nullopt, "TCP proxy error: x"},
      {"closes", answering(rv::Answer::Close), std::nullopt, "TCP proxy connection closed without response"},
      {"other variant", answering(rv::Answer::OtherVariant), std::nullopt, "Unexpected response from TCP proxy"},
      {"garbage", answering(rv::Answer::Garbage), std::nullopt, garbage_text},
      {"invalid UTF-8", serving([](auto&) { return response(200, "a\xff"); }), "a\xEF\xBF\xBD", ""},
  };
  std::size_t index = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One behaviour is queued per request, and index follows the connections in the same order.
    server->push_behaviour(c.behaviour);
    auto r = request();
    if (c.body) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.body);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
    // Every request went over a secured link of its own.
    ASSERT_TRUE(server->wait_for_end(index));
    auto seen = server->connections().at(index);
    EXPECT_TRUE(seen.secured);
    ASSERT_EQ(seen.messages.size(), 2u);
    auto* req = std::get_if<envelope::TunnelHttpRequest>(&seen.messages[1].payload);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->path, "/api/x");
    EXPECT_EQ(req->body, bytes_of("{}"));
    ++index;
  }
}

// The link is secured and the request sent before the silence begins. Reading the answer has no
// limit of its own, so the whole limit alone can end this wait.
TEST_F(Tunnel, HeldOpenEndsAtTheWholeLimit) {
  server->set_behaviour({.answer = rv::Answer::Silence});
  auto started = std::chrono::steady_clock::now();
  auto r = request();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "deadline has elapsed");
  EXPECT_GE(std::chrono::steady_clock::now() - started, limits.whole);
  // The connection was dropped.
  EXPECT_TRUE(server->wait_for_end(0));
}

// The whole limit also cuts a key-exchange step that has a longer limit of
// its own.
TEST_F(Tunnel, WholeLimitEndsASilentOpening) {
  server->set_behaviour({.opening = rv::Opening::Silence});
  limits = {.whole = 300ms, .key_exchange_step = 60s};
  auto started = std::chrono::steady_clock::now();
  auto r = request();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "deadline has elapsed");
  EXPECT_GE(took, limits.whole);
  // Both limits fail with the same text, so only the time taken shows which of them ended the
  // request.
  EXPECT_LT(took, limits.key_exchange_step) << "the step ran to its own limit";
  EXPECT_TRUE(server->wait_for_end(0));
}

TEST_F(Tunnel, WebSocketSkipsTheExchange) {
  set("allow-websocket", "Y");
  // Without the exchange nobody reads an opening bundle; the tunnel would take it for the answer
  // and fail with "Unexpected response from TCP proxy".
  server->set_behaviour({.opening = rv::Opening::Nothing});
  auto r = request();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "ok");
  auto seen = server->connections().at(0);
  EXPECT_TRUE(seen.websocket);
  EXPECT_FALSE(seen.secured);
  // No reply bundle comes first here, so the request is message 0.
  ASSERT_EQ(seen.messages.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<envelope::TunnelHttpRequest>(seen.messages[0].payload));
}

// The exchange consumes the opening frame even though it is no key bundle, so the tunnel doesn't
// mistake it for the answer to its request.
TEST_F(Tunnel, TheServerMayLeaveTheLinkInTheClear) {
  server->set_behaviour({.opening = rv::Opening::NatCheckReply});
  auto r = request();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "ok");
  EXPECT_FALSE(server->connections().at(0).secured);
}

TEST_F(Tunnel, AKeyExchangeFailureIsTheRequestsError) {
  set("key", zvk_testing::rendezvous::SigningKeys().public_key_text());
  // The key set above is well formed but belongs to another signer, so the exchange gets as far as
  // the signature. Its error text must come through the tunnel without a prefix.
  auto r = request();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Signature mismatch in key exchange");
}

TEST_F(Tunnel, PathsHeadersAndTheUrlParser) {
  // An unparsable URL fails before any connection.
  auto bad = request("http://[::1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, zvk_common::url::parse("http://[::1").error().text());
  EXPECT_EQ(server->connection_count(), 0);

  ASSERT_TRUE(request("https://api.example:8443/api/heartbeat?x=1#frag", "X-Token: abc"));
  ASSERT_TRUE(request("http://api.example"));
  // Waits until the second connection has delivered both of its messages, the reply bundle and the
  // request. The URL that failed to parse opened no connection, so the numbering starts with the
  // heartbeat request.
  ASSERT_TRUE(server->wait_for_messages(1, 2));
  auto seen = server->connections();
  auto& first = std::get<envelope::TunnelHttpRequest>(seen.at(0).messages.at(1).payload);
  // The query goes with the path, the fragment is dropped.
  EXPECT_EQ(first.path, "/api/heartbeat?x=1");
  ASSERT_EQ(first.headers.size(), 2u);
  EXPECT_EQ(first.headers[0].name, "Content-Type");
  EXPECT_EQ(first.headers[0].value, "application/json");
  EXPECT_EQ(first.headers[1].name, "X-Token");
  EXPECT_EQ(first.headers[1].value, "abc");
  // A URL without a path is requested as "/".
  EXPECT_EQ(std::get<envelope::TunnelHttpRequest>(seen.at(1).messages.at(1).payload).path, "/");
}

TEST_F(Tunnel, DebugRecordsAndTheHeartbeatThrottle) {
  zvk_common::log::Capture capture;
  ASSERT_TRUE(request("http://api.example/api/x?q=1"));
  // The record shows the path without "?q=1".
  EXPECT_TRUE(capture.contains("Sending POST /api/x via TCP proxy to " + server->address()));

  const std::string heartbeat = "Sending POST /api/heartbeat via TCP proxy to " + server->address();
  // Taken before the first heartbeat, whose record opens the window. 599 s after t0 is therefore
  // inside it however long the request took, and 601 s is past it as long as that record came
  // within a second.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(request("http://api.example/api/heartbeat"));
  ASSERT_TRUE(request("http://api.example/api/heartbeat"));
  EXPECT_EQ(capture.count(heartbeat), 1u);
  // The site's window is 600 s: not open again just before, open just after,
  // standing for every occurrence in between.
  auto& site = heartbeat_log_throttle();
  EXPECT_FALSE(site.tick_at(t0 + 599s).first);
  auto [emit, count] = site.tick_at(t0 + 601s);
  EXPECT_TRUE(emit);
  // Three: the second heartbeat request, the refused tick at 599 s and this tick itself. The ticks
  // act on the same throttle object that the requests used.
  EXPECT_EQ(count, 3u);
}

}  // namespace
}  // namespace vodozarezuv::common
