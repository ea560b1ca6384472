/*
 * Checks the target-to-URL rewriting end to end by writing options into the override map and
 * comparing the resulting URLs. The fixture gives each of its tests the same starting options,
 * with rendezvous port 21116 and an HTTPS API server, and a test then changes just what it is
 * about. Warnings are read back through a log capture with made-up times, so no test has to wait.
 * The splitting function needs no options and is tested without the fixture.
 */
#include "libs/zvk_common/src/websocket/endpoint.h"

#include <gtest/gtest.h>

#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/config/servers/servers.h"
#include "libs/zvk_common/src/log/log.h"

namespace zvk_common::websocket {
namespace {

void set(const std::string& key, const std::string& value) {
  config::OVERRIDE_OPTION_MAP().write([&](auto& m) { m[key] = value; });
}

class WebSocketEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    set("allow-websocket", "Y");
    set("api-server", "https://api.example");
    set("custom-rendezvous-server", "rs.example:21116");
    set("websocket-port", "");
  }
  zvk_testing::TempHome home;
};

TEST_F(WebSocketEndpoint, WorkedExamples) {
  // The expected values below rest on the rendezvous port being 21116, so this is checked first.
  ASSERT_EQ(config::rendezvous_server_address(), "rs.example:21116");
  // The literals show the port shift: 21115 + 3 and 21116 + 2 are both 21118. The later rows come
  // back unchanged because they have no usable port, are already URLs or are empty; "beef:8080" is
  // among them because it matches the IPv6 pattern.
  struct Case {
    const char* target;
    const char* result;
  } cases[] = {
      {"198.51.100.7:21116", "ws://198.51.100.7:21118"},
      {"198.51.100.7:21115", "ws://198.51.100.7:21118"},
      {"198.51.100.7:21117", "ws://198.51.100.7:21119"},
      {"[2001:db8::7]:21116", "ws://[2001:db8::7]:21118"},
      {"rs.example:21116", "wss://rs.example/ws/id"},
      {"rs.example:21115", "wss://rs.example/ws/id"},
      {"rs.example:21117", "wss://rs.example/ws/relay"},
      {"rs.example:+21117", "wss://rs.example/ws/relay"},
      {"rs.example", "rs.example"},
      {"2001:db8::7", "2001:db8::7"},
      {"rs.example:0", "rs.example:0"},
      {"rs.example:-5", "rs.example:-5"},
      {"a:b:1", "a:b:1"},
      {"beef:8080", "beef:8080"},
      {"wss://rs.example/ws/id", "wss://rs.example/ws/id"},
      {"ws://198.51.100.7:21118", "ws://198.51.100.7:21118"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(websocket_endpoint(c.target), c.result) << c.target;
}

TEST_F(WebSocketEndpoint, SchemeFollowsTheApiServer) {
  // The upper-case entry pins down that the scheme check is case-sensitive.
  for (const char* api : {"", "http://api.example", "HTTPS://api.example"}) {
    set("api-server", api);
    EXPECT_EQ(websocket_endpoint("rs.example:21116"), "ws://rs.example/ws/id") << api;
    EXPECT_EQ(websocket_endpoint("198.51.100.7:21116"), "ws://198.51.100.7:21118") << api;
  }
}

TEST_F(WebSocketEndpoint, WebsocketPortForTheConfiguredServers) {
  set("websocket-port", "8443");
  set("custom-rendezvous-server", "RS.example:21116");
  // The configured host is "RS.example", so this also shows that hosts match without regard to
  // case while the URL keeps the target's spelling.
  EXPECT_EQ(websocket_endpoint("rs.example:21116"), "wss://rs.example:8443/ws/id");
  EXPECT_EQ(websocket_endpoint("other.example:21117"), "wss://other.example/ws/relay");
  // Address literals ignore it.
  EXPECT_EQ(websocket_endpoint("198.51.100.7:21116"), "ws://198.51.100.7:21118");
  set("websocket-port", "+443");
  // The option is parsed and printed again, so its "+" is gone from the URL.
  EXPECT_EQ(websocket_endpoint("rs.example:21116"), "wss://rs.example:443/ws/id");
  // An empty host matches a configured server that is not set.
  set("custom-rendezvous-server", "");
  EXPECT_EQ(websocket_endpoint(":21116"), "wss://:443/ws/id");
  set("custom-rendezvous-server", "RS.example:21116");
  // The relay server given without port matches its host too.
  set("relay-server", "relay.example");
  EXPECT_EQ(websocket_endpoint("relay.example:21117"), "wss://relay.example:443/ws/relay");
}

// The throttle is shared by the whole process, so the first record appears only if nothing else
// raised this warning in the 60 s before. The other tests here keep websocket-port empty or valid
// and leave it untouched.
TEST_F(WebSocketEndpoint, InvalidWebsocketPortIsIgnoredWithAThrottledWarning) {
  set("custom-rendezvous-server", "rs.example");
  log::Capture capture;
  auto t0 = log::MonoClock::now();
  int i = 0;
  // Each value fails for its own reason: above 16 bits, zero, a minus sign, trailing text. They
  // are spread over t0 to t0 + 3 s, inside one throttle window.
  for (const char* bad : {"65536", "0", "-1", "443a"}) {
    set("websocket-port", bad);
    EXPECT_EQ(websocket_endpoint_at("rs.example:21116", t0 + std::chrono::seconds(i++)), "wss://rs.example/ws/id") << bad;
  }
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u) << "at most one record in 60 s";
  EXPECT_EQ(records[0].message, "Ignoring invalid websocket-port: 65536");
  EXPECT_EQ(records[0].target, "zvk_common::websocket");
  EXPECT_EQ(records[0].level, log::Level::Warn);
  set("websocket-port", "70000");
  websocket_endpoint_at("rs.example:21116", t0 + std::chrono::seconds(61));
  records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  // The count of 4 is the three warnings held back plus this one.
  EXPECT_EQ(records[1].message, "Ignoring invalid websocket-port: 70000 (x4)");
}

TEST_F(WebSocketEndpoint, UnusableRendezvousPortCountsAs21116) {
  set("custom-rendezvous-server", "rs.example:0");
  // Port 0 is not a usable port, so the fallback 21116 applies and 21115 is the port just below
  // it.
  EXPECT_EQ(websocket_endpoint("rs.example:21115"), "wss://rs.example/ws/id");
  EXPECT_EQ(websocket_endpoint("rs.example:21117"), "wss://rs.example/ws/relay");
  set("custom-rendezvous-server", "rs.example:30000");
  EXPECT_EQ(websocket_endpoint("rs.example:29999"), "wss://rs.example/ws/id");
  // 29999 + 1 equals the rendezvous port 30000, so 3 is added. With that same setting 21116 is an
  // ordinary port and gets the relay path.
  EXPECT_EQ(websocket_endpoint("198.51.100.7:29999"), "ws://198.51.100.7:30002");
  EXPECT_EQ(websocket_endpoint("rs.example:21116"), "wss://rs.example/ws/relay");
}

TEST_F(WebSocketEndpoint, SwitchedOffEveryTargetComesBackUnchanged) {
  // The lower-case "y" shows that the option must match exactly.
  for (const char* value : {"N", "", "y"}) {
    set("allow-websocket", value);
    for (const char* target : {"rs.example:21116", "198.51.100.7:21116", "wss://rs.example/ws/id"})
      EXPECT_EQ(websocket_endpoint(target), target);
  }
}

TEST(SplitHostPort, Forms) {
  EXPECT_EQ(split_host_port("[2001:db8::7]:21116"), (std::pair<std::string, std::int32_t>{"[2001:db8::7]", 21116}));
  EXPECT_EQ(split_host_port("host:+80"), (std::pair<std::string, std::int32_t>{"host", 80}));
  EXPECT_EQ(split_host_port("2001:db8::7"), std::nullopt);
  EXPECT_EQ(split_host_port("beef:8080"), std::nullopt);
  EXPECT_EQ(split_host_port("host"), std::nullopt);
  // This is one more than the largest int32, so parsing overflows and there is no result.
  EXPECT_EQ(split_host_port("host:2147483648"), std::nullopt);
  // This explains the "beef:8080" case above: the IPv6 pattern claims the text before the host and
  // port split is tried.
  EXPECT_TRUE(re2::RE2::FullMatch("beef:8080", ipv6_address_pattern()));
  EXPECT_TRUE(re2::RE2::FullMatch("10.0.0.1:80", ipv4_address_pattern()));
}

}  // namespace
}  // namespace zvk_common::websocket
