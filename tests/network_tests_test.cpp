// The network tests after a change of the direct-connection state, with the
// user's own process answering on its main channel: its WebSocket setting
// makes the host indirect, so the NAT type is stored as symmetric at once.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "libs/testing/net/netns.h"
#include "libs/testing/rendezvous_server/rendezvous_server.h"
#include "libs/testing/sandbox.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/config/servers/servers.h"
#include "libs/zvk_common/src/log/log.h"
#include "src/common/ipv6_discovery.h"
#include "src/common/network_tests.h"

namespace {

namespace config = zvk_common::config;
using namespace std::chrono_literals;
using zvk_testing::Child;

TEST(NetworkTestsWithUserProcess, WebSocketFromTheUserGivesSymmetric) {
  ZVK_REQUIRE_SANDBOX();
  ASSERT_TRUE(zvk_testing::net::enter_private_network());
  zvk_testing::rendezvous::RendezvousServer server({.nat_port = true});
  config::write_option("custom-rendezvous-server", server.address());
  // Nothing for the discovery to ask.
  vodozarezuv::common::ScopedIpv6DiscoveryDefaults no_stun({});

  zvk_testing::TempDir scratch;
  std::filesystem::create_directories("/tmp/Pelmora-0");
  Child app({zvk_testing::binary_dir() + "/tests/fake_user_app", "/tmp/Pelmora-0/ipc", "socks",
             scratch.path() + "/contacts"});
  for (int i = 0; i < 200 && !zvk_testing::file_exists("/tmp/Pelmora-0/ipc"); ++i) ::usleep(10000);
  ASSERT_TRUE(zvk_testing::file_exists("/tmp/Pelmora-0/ipc")) << app.err();

  zvk_common::log::Capture logs;
  ASSERT_TRUE(vodozarezuv::common::udp_probing_allowed());
  vodozarezuv::common::start_network_tests(false);
  for (int i = 0; i < 500 && config::stored_nat_type() != vodozarezuv::common::SYMMETRIC; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(config::stored_nat_type(), vodozarezuv::common::SYMMETRIC);
  EXPECT_EQ(config::read_option("allow-websocket"), "Y");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.connection_count(), 0);
  EXPECT_FALSE(logs.contains("nat"));
  EXPECT_TRUE(zvk_testing::file_exists(scratch.path() + "/contacts"));
}

}  // namespace
