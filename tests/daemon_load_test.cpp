// The daemon under load: many clients reading and writing at once while bad
// frames arrive and refused peers knock.
#include <gtest/gtest.h>

#include "libs/zvk_common/src/config/store.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "tests/daemon_support.h"

namespace {

using namespace daemon_testing;

TEST(DaemonLoad, EveryValidRequestIsAnsweredAndBothFilesStillParse) {
  ZVK_REQUIRE_SANDBOX();
  // The driver must be a sibling of the daemon, so both run from a directory
  // of their own.
  zvk_testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string daemon_bin = dir / "service", driver = dir / "service.load", client_copy = dir / "service.client";
  zvk_testing::copy_executable(service_binary(), daemon_bin);
  zvk_testing::copy_executable(zvk_testing::binary_dir() + "/tests/daemon_load", driver);
  zvk_testing::copy_executable(client_binary(), client_copy);

  Daemon daemon(daemon_bin, client_copy);
  ASSERT_TRUE(daemon.ready()) << daemon.log();

  // Bounded: a daemon that stops answering fails the test instead of hanging it.
  auto run = zvk_testing::run_to_end(
      {driver, "--clients", "256", "--reads", "200", "--writes", "20", "--bad", "64", "--refused", "8"},
      std::chrono::minutes(4));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("answered=56576 expected=56576"), std::string::npos) << run.out;

  auto config2 = zvk_common::config::load_config2_file_strict(zvk_common::config::config_file_for_suffix("2"));
  ASSERT_TRUE(config2) << config2.error().text();
  EXPECT_FALSE(config2->options.empty());
  // Config is stored only when it changed; when it is there, it parses.
  auto config = zvk_common::config::read_config_record(zvk_common::config::config_file_for_suffix(""));
  EXPECT_TRUE(config || config.error().not_found()) << config.error().text();

  EXPECT_TRUE(read_once(client_copy).starts_with(R"({"t":"SyncConfig","c":[{)"));
  EXPECT_FALSE(daemon.child().wait(std::chrono::milliseconds(0)).has_value());
}

}  // namespace
