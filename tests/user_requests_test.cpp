// Settings asked of the user's own process over its main channel, with the
// local values as the fallback.
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>

#include "libs/testing/sandbox.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/config/servers/servers.h"
#include "src/session/user_requests.h"

namespace {

namespace asio = boost::asio;
namespace config = zvk_common::config;
using zvk_testing::Child;

// Runs one coroutine to its end on a private single-threaded io_context and hands back its result.
// io.run() has to come before f.get(): this thread is the only one driving the context, so waiting
// on the future first would block forever. An exception thrown in the coroutine is rethrown by
// f.get() and fails the test.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io(1);
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

class UserRequests : public ::testing::Test {
 protected:
  void SetUp() override { ZVK_REQUIRE_SANDBOX(); }

  // Starts the fake process with the given mode and polls for its socket path, since the child
  // needs time to create it. 200 tries of 10 ms allow about two seconds; after that the child's
  // error output is reported.
  void start_user_app(const std::string& mode) {
    std::filesystem::create_directories("/tmp/Pelmora-0");
    app_ = std::make_unique<Child>(std::vector<std::string>{zvk_testing::binary_dir() + "/tests/fake_user_app",
                                                            "/tmp/Pelmora-0/ipc", mode, scratch_ / "contacts"});
    for (int i = 0; i < 200 && !zvk_testing::file_exists("/tmp/Pelmora-0/ipc"); ++i) ::usleep(10000);
    ASSERT_TRUE(zvk_testing::file_exists("/tmp/Pelmora-0/ipc")) << app_->err();
  }

  // Declared before app_ so that it is destroyed after it: the child is given a path inside this
  // directory.
  zvk_testing::TempDir scratch_;
  std::unique_ptr<Child> app_;
};

TEST_F(UserRequests, OptionsOfTheUserProcessAreReturnedAndStored) {
  start_user_app("options");
  auto options = run(vodozarezuv::ipc::fetch_options_from_user_server());
  EXPECT_EQ(options, (config::StringMap{{"a", "1"}, {"b", "2"}}));
  // Reads the local configuration back, which shows the reply was stored as well as returned.
  EXPECT_EQ(config::read_option("a"), "1");
}

TEST_F(UserRequests, ProxyReplyWithoutProxyClearsTheLocalOneAndSetsWebSocket) {
  // A proxy must exist locally beforehand, or the final check for no effective proxy would pass
  // without anything being cleared.
  config::write_proxy_settings(config::Socks5Server{"192.0.2.1:1080", "u", "p"});
  start_user_app("socks");
  auto [proxy, websocket] = run(vodozarezuv::ipc::query_proxy_from_user_server());
  EXPECT_FALSE(proxy.has_value());
  EXPECT_EQ(websocket, "Y");
  EXPECT_FALSE(config::effective_proxy_settings().has_value());
  EXPECT_EQ(config::read_option("allow-websocket"), "Y");
}

TEST_F(UserRequests, NoProcessGivesTheLocalValues) {
  // Gives the fallback a known entry, so the comparison below cannot succeed on two empty maps.
  config::write_option("local-key", "v");
  auto options = run(vodozarezuv::ipc::fetch_options_from_user_server());
  EXPECT_EQ(options, config::effective_options());
  EXPECT_EQ(options.at("local-key"), "v");
  auto [proxy, websocket] = run(vodozarezuv::ipc::query_proxy_from_user_server());
  EXPECT_FALSE(proxy.has_value());
  EXPECT_EQ(websocket, "");
}

TEST_F(UserRequests, UnexpectedReplyStoresNothing) {
  start_user_app("other");
  config::write_option("local-key", "v");
  auto options = run(vodozarezuv::ipc::fetch_options_from_user_server());
  EXPECT_EQ(options, config::effective_options());
  EXPECT_EQ(options.count("a"), 0u);
}

TEST_F(UserRequests, SilentProcessFallsBackAfterTheReplyTimeout) {
  start_user_app("silent");
  // Taken after the helper returns, so its polling does not count towards the measured wait.
  auto start = std::chrono::steady_clock::now();
  auto options = run(vodozarezuv::ipc::fetch_options_from_user_server());
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(options, config::effective_options());
  // The reply is waited for its full second before the local values are used.
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
}

}  // namespace
