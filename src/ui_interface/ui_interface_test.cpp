/*
 * Checks that option lookups answer from a snapshot taken at the first one, whatever is written to
 * the option maps later.
 */
#include "src/ui_interface/ui_interface.h"

#include <gtest/gtest.h>

#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/options.h"

namespace vodozarezuv::ui_interface {
namespace {

namespace config = zvk_common::config;

TEST(UiOptionCache, HoldsTheEffectiveOptionsOfItsFirstUse) {
  zvk_testing::TempHome home;
  config::DEFAULT_OPTION_MAP().write([](auto& m) { m["a"] = "default"; m["b"] = "default"; });
  config::OVERRIDE_OPTION_MAP().write([](auto& m) { m["b"] = "override"; });
  // This lookup builds the process-wide cache, so both maps must be filled before it; an earlier
  // lookup in the same process would have fixed the contents already.
  EXPECT_EQ(cached_ui_option("a"), "default");
  EXPECT_EQ(cached_ui_option("b"), "override");
  EXPECT_EQ(cached_ui_option("missing"), "");
  // Not refreshed afterwards.
  config::OVERRIDE_OPTION_MAP().write([](auto& m) { m["a"] = "later"; m["c"] = "new"; });
  EXPECT_EQ(cached_ui_option("a"), "default");
  EXPECT_EQ(cached_ui_option("c"), "");
}

}  // namespace
}  // namespace vodozarezuv::ui_interface
