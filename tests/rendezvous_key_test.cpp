// The rendezvous public key as the logged-in user's own process has it: the
// value under "key" in that process's option map, this process's options
// when it does not answer, the built-in key when the value is missing.
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>

#include "build_settings.h"
#include "libs/testing/sandbox.h"
#include "libs/zvk_common/src/config/options.h"
#include "src/common/rendezvous_link.h"

namespace {

namespace asio = boost::asio;
using zvk_testing::Child;

std::string key_of(bool local) {
  asio::io_context io(1);
  auto f = asio::co_spawn(io, vodozarezuv::common::rendezvous_public_key(local), asio::use_future);
  io.run();
  return f.get();
}

TEST(RendezvousKeyOfTheUser, TheUsersMapOrOursWhenItDoesNotAnswer) {
  ZVK_REQUIRE_SANDBOX();
  const std::string ours = "MTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTE=";
  ASSERT_NE(ours, build_settings::kRendezvousPublicKey);
  // An override, so that our "key" stays whatever the user's process sends.
  zvk_common::config::OVERRIDE_OPTION_MAP().write([&](auto& m) { m["key"] = ours; });

  // Nobody on the user's channel: our own options.
  EXPECT_EQ(key_of(false), ours);

  // The user's process answers with a map that has no "key": the built-in
  // key, not ours.
  zvk_testing::TempDir scratch;
  std::filesystem::create_directories("/tmp/Pelmora-0");
  Child app({zvk_testing::binary_dir() + "/tests/fake_user_app", "/tmp/Pelmora-0/ipc", "options",
             scratch.path() + "/contacts"});
  for (int i = 0; i < 200 && !zvk_testing::file_exists("/tmp/Pelmora-0/ipc"); ++i) ::usleep(10000);
  ASSERT_TRUE(zvk_testing::file_exists("/tmp/Pelmora-0/ipc")) << app.err();
  EXPECT_EQ(key_of(false), build_settings::kRendezvousPublicKey);
  EXPECT_TRUE(zvk_testing::file_exists(scratch.path() + "/contacts"));
  EXPECT_EQ(key_of(true), ours);
}

}  // namespace
