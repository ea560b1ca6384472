/*
 * Runs the JSON POST code against two local servers: an HTTP server whose status and body a test
 * scripts, and a rendezvous server that answers the tunnel requests. The fixture owns both and
 * publishes the rendezvous address and key through the override settings. A test sets the script
 * first, then posts on the shared io_context, then checks the result, the captured log lines and
 * what the servers recorded. The URL and text helpers are tested at the end without servers.
 */
#include "src/common/api_request.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>

#include "libs/testing/net/http_server.h"
#include "libs/testing/net/netns.h"
#include "libs/testing/proxies/helpers.h"
#include "libs/testing/rendezvous_server/rendezvous_server.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/log/log.h"
#include "src/common/monotonic.h"

namespace vodozarezuv::common {
namespace {

namespace asio = boost::asio;
namespace envelope = zvk_common::envelope;
namespace http = zvk_testing::http;
namespace rv = zvk_testing::rendezvous;
using namespace std::chrono_literals;
using zvk_testing::proxies::run_coroutine;

// Writes the in-memory map directly; a key that is already there gets the new value.
void set_override(const std::string& key, const std::string& value) {
  zvk_common::config::OVERRIDE_OPTION_MAP().write([&](auto& m) { m[key] = value; });
}
void set_builtin(const std::string& key, const std::string& value) {
  zvk_common::config::BUILTIN_OPTION_MAP().write([&](auto& m) { m[key] = value; });
}

// The status stays 200 even when an error text is given, so a test that expects a failure shows
// that the error field decides, not the status.
envelope::TunnelHttpResponse tunnel_answer(const std::string& body, const std::string& error = {}) {
  envelope::TunnelHttpResponse r;
  r.status = 200;
  r.body.assign(body.begin(), body.end());
  r.error = error;
  return r;
}

// The API server on 127.0.0.1 answering with a scripted status and body, and
// the rendezvous server that carries the tunnel.
class ApiRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZVK_NEED_PRIVATE_NETWORK();
    // The rendezvous server must exist before its address and public key can go into the
    // overrides.
    rendezvous.emplace();
    set_override("custom-rendezvous-server", rendezvous->address());
    set_override("key", rendezvous->public_key_text());
    // The handler reads the status and body anew for each request, so a test can change them
    // between posts. The body is a plain string: change it only while no request is running.
    api.emplace(std::nullopt, [this](const http::Request&) {
      http::Response r;
      r.status = status.load();
      r.body = body;
      return r;
    });
    base = "http://127.0.0.1:" + std::to_string(api->port());
  }

  // Passes the fixture's base instead of the default one, which never counts as an API server base
  // and would rule out the tunnel.
  zvk_common::Result<std::string> post(const std::string& url, std::optional<std::string> header = std::nullopt) {
    return run_coroutine(io, post_api_request(url, "{\"a\":1}", header, base));
  }
  // One direct POST without the fallback; it also supplies the plain error to compare with.
  PlainOutcome plain(const std::string& url, std::optional<std::string> header = std::nullopt) {
    return run_coroutine(io, post_plain_http(url, "{}", header));
  }

  // Declared first, hence destroyed last, after both servers and the io_context.
  zvk_testing::TempHome home;
  asio::io_context io;
  std::optional<rv::RendezvousServer> rendezvous;
  std::optional<http::TestHttpServer> api;
  std::atomic<int> status{200};
  std::string body = "b";
  std::string base;
};

// 499 lies just below the server errors, so the plain answer stands: its body is returned and the
// tunnel is not opened.
TEST_F(ApiRequest, Status499IsTheAnswer) {
  status = 499;
  zvk_common::log::Capture logs;
  auto r = post(base + "/api/x");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "b");
  EXPECT_EQ(rendezvous->connection_count(), 0);
  EXPECT_FALSE(logs.contains("TCP proxy fallback"));
}

// 500 is the lowest server error and is enough to bring in the tunnel, whose body replaces the
// plain one.
TEST_F(ApiRequest, ServerErrorFallsBackToTheTunnel) {
  status = 500;
  rendezvous->set_behaviour({.tunnel = [](auto&) { return tunnel_answer("t"); }});
  zvk_common::log::Capture logs;
  auto r = post(base + "/api/x");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "t");
  EXPECT_EQ(logs.count("HTTP POST to " + base +
                       "/api/x failed or 5xx (result: Ok(500)), trying TCP proxy fallback"),
            1u);
  // The tunnel request is the second message on the first connection, so two messages must have
  // arrived before the snapshot is taken.
  ASSERT_TRUE(rendezvous->wait_for_messages(0, 2));
  const auto seen = rendezvous->connections();
  auto* req = std::get_if<envelope::TunnelHttpRequest>(&seen[0].messages[1].payload);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(std::string(req->body.begin(), req->body.end()), "{\"a\":1}");
}

// With a refused port and a failing tunnel the caller gets the plain request's error; the tunnel's
// own error appears only in the log.
TEST_F(ApiRequest, BothPathsFailGivesThePlainError) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(zvk_testing::net::free_port());
  base = refused;
  rendezvous->set_behaviour({.tunnel = [](auto&) { return tunnel_answer("", "x"); }});
  zvk_common::log::Capture logs;
  auto direct = plain(refused + "/api/x");
  ASSERT_FALSE(direct);
  auto r = post(refused + "/api/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), direct.error().text());
  EXPECT_TRUE(logs.contains("HTTP POST to " + refused + "/api/x failed or 5xx (result: Err(\""));
  EXPECT_TRUE(logs.contains("TCP proxy fallback also failed: TCP proxy error: x"));
}

// Two cases in which a server error is itself the answer: its body is returned and no tunnel is
// tried.
TEST_F(ApiRequest, NoTunnelWithWebSocketOrForOtherHosts) {
  zvk_common::log::Capture logs;
  status = 503;
  body = "busy";
  set_override("allow-websocket", "Y");
  auto r = post(base + "/api/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "busy");
  // Undone here so that the second case depends on the host alone.
  set_override("allow-websocket", "");

  status = 500;
  body = "page";
  base = "http://api.example/v1";
  r = post("http://127.0.0.1:" + std::to_string(api->port()) + "/api/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "page");
  EXPECT_EQ(rendezvous->connection_count(), 0);
  EXPECT_FALSE(logs.contains("TCP proxy fallback"));
}

TEST_F(ApiRequest, RawTcpOnlyFromTheBuiltinSettings) {
  rendezvous->set_behaviour({.tunnel = [](auto&) { return tunnel_answer("tunnelled"); }});
  // Saved as an ordinary option the key has no effect, and the HTTP server sees the request.
  zvk_common::config::write_option("use-raw-tcp-for-api", "Y");
  auto r = post(base + "/api/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "b");
  EXPECT_EQ(api->requests().size(), 1u);

  // In the built-in map the same key makes the tunnel the only path: the HTTP count stays at 1
  // while one tunnel connection appears.
  set_builtin("use-raw-tcp-for-api", "Y");
  r = post(base + "/api/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "tunnelled");
  EXPECT_EQ(api->requests().size(), 1u);
  EXPECT_EQ(rendezvous->connection_count(), 1);
}

TEST_F(ApiRequest, HeartbeatWarningsAreThrottled) {
  // The test drives the clock itself, starting at 5000 s, so minutes pass without waiting. The ten
  // posts of the loop fall at 0, 50 and so on up to 450 s after that start.
  std::atomic<std::int64_t> ns{5'000'000'000'000};
  ScopedMonotonicClock clock([&] { return MonotonicClock::time_point(std::chrono::nanoseconds(ns.load())); });
  status = 500;
  rendezvous->set_behaviour({.tunnel = [](auto&) { return tunnel_answer("", "down"); }});
  const std::string url = base + "/api/heartbeat";
  const std::string warning = "HTTP POST to " + url + " failed or 5xx (result: Ok(500)), trying TCP proxy fallback";
  zvk_common::log::Capture logs;
  for (int i = 0; i < 10; ++i) {
    auto r = post(url);
    // Both paths fail, yet the call succeeds: after a failed tunnel the plain 500 answer is
    // returned.
    ASSERT_TRUE(r);
    ns += std::chrono::nanoseconds(50s).count();
  }
  EXPECT_EQ(logs.count(warning), 1u);
  EXPECT_EQ(logs.count("TCP proxy fallback also failed: TCP proxy error: down"), 1u);
  EXPECT_FALSE(logs.contains("(x"));
  ns += std::chrono::nanoseconds(600s).count();
  logs.clear();
  ASSERT_TRUE(post(url));
  // The eleventh post comes 1100 s after the first and is logged again; 10 fits the nine held back
  // plus this one.
  EXPECT_EQ(logs.count(warning + " (x10)"), 1u);
  EXPECT_EQ(logs.count("TCP proxy fallback also failed: TCP proxy error: down (x10)"), 1u);
}

TEST_F(ApiRequest, PlainRequest) {
  // The byte FF is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD. The literal is
  // split so that b is not read as part of the hex escape.
  body = "a\xff" "b";
  auto r = plain(base + "/api/x", "X-Token: abc");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "a\xEF\xBF\xBD" "b");
  // A header text with a second colon and space, or with no space after the colon, is left out,
  // while the request itself still goes through.
  ASSERT_TRUE(plain(base + "/api/y", "A: b: c"));
  ASSERT_TRUE(plain(base + "/api/z", "A:b"));
  auto seen = api->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].headers["x-token"], "abc");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[1].headers.count("a"), 0u);
  EXPECT_EQ(seen[2].headers.count("a"), 0u);
}

TEST(ApiUrls, UrlForLog) {
  // Port 443 is dropped for https, while 8443 and 8080 stay; the host becomes lower case and a
  // missing path becomes a slash. The mailto address has no host, so it counts as invalid.
  const std::pair<const char*, const char*> cases[] = {
      {"http://u:p@h.example:8443/api/x?a=1#f", "http://h.example:8443/api/x"},
      {"https://H.Example/api/x", "https://h.example/api/x"},
      {"https://h.example:443/x", "https://h.example/x"},
      {"http://[::1]:8080/a", "http://[::1]:8080/a"},
      {"http://10.0.0.1", "http://10.0.0.1/"},
      {"not a url", "<invalid-url>"},
      {"mailto:x@y", "<invalid-url>"},
      {"", "<invalid-url>"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url_for_log(in), out) << in;
}

// Only the hosts are compared: scheme, port and path may differ.
TEST(ApiUrls, OnTheApiHost) {
  EXPECT_TRUE(is_api_server_url("http://API.example:1/a", "https://api.example/v1"));
  EXPECT_TRUE(is_api_server_url("http://[::1]/a", "https://[::1]:9/v1"));
  EXPECT_FALSE(is_api_server_url("http://other.example/a", "https://api.example/v1"));
  EXPECT_FALSE(is_api_server_url("not a url", "https://api.example/v1"));
  EXPECT_FALSE(is_api_server_url("https://api.example/a", "not a url"));
  // The build's base lies under the built-in domain: never the tunnel.
  EXPECT_FALSE(is_api_server_url(api_base_url() + "/api/x", api_base_url()));
  EXPECT_TRUE(api_base_url().starts_with("https://"));
}

TEST(ApiUrls, OutcomeText) {
  EXPECT_EQ(plain_outcome_text(PlainResponse{503, "x"}), "Ok(503)");
  // Control characters are written in hex without padding, so 01 gives 1 and 1f gives 1f.
  EXPECT_EQ(plain_outcome_text(std::unexpected(zvk_common::Error{"a\"b\\c\nd\re\tf\x01g\x1fh"})),
            "Err(\"a\\\"b\\\\c\\nd\\re\\tf\\u{1}g\\u{1f}h\")");
}

}  // namespace
}  // namespace vodozarezuv::common
