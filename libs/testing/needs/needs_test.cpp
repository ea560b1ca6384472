/*
 * Checks the rule that a missing test dependency fails under CI and skips elsewhere, first as the
 * plain mapping from the CI variable's value, then through ZVK_REQUIRE with gtest's reporter
 * intercepted. The last test enters the private network namespace and compares its result with the
 * failure text.
 */
#include "libs/testing/needs.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "libs/testing/net/netns.h"
#include "libs/testing/testing.h"

namespace zvk_testing {
namespace {

TEST(MissingNeed, FailsUnderCiAndSkipsElsewhere) {
  struct Case {
    const char* ci;
    MissingNeed action;
  };
  const Case cases[] = {
      {nullptr, MissingNeed::Skip}, {"", MissingNeed::Skip},    {"false", MissingNeed::Skip},
      {"0", MissingNeed::Skip},     {"true", MissingNeed::Fail}, {"TRUE", MissingNeed::Fail},
      {"True", MissingNeed::Fail},  {"1", MissingNeed::Fail},    {"yes", MissingNeed::Skip},
  };
  for (const auto& c : cases)
    EXPECT_EQ(missing_need_action(c.ci), c.action) << (c.ci ? c.ci : "(unset)");
}

// A function of its own: the macro ends the function it stands in, so the calling test goes on and
// can check the outcome.
void lacks_a_peer() { ZVK_REQUIRE(false, "the peer program is missing"); }

// The macro's two outcomes, seen from outside the test they end.
TEST(MissingNeed, TheMacroFailsWithTheReasonUnderCi) {
  ScopedEnv ci("CI", "true");
  EXPECT_FATAL_FAILURE(lacks_a_peer(), "cannot run under CI: the peer program is missing");
}

TEST(MissingNeed, TheMacroSkipsWithTheReasonElsewhere) {
  ScopedEnv ci("CI", std::nullopt);
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    lacks_a_peer();
  }
  // Checked after the inner block, once the reporter no longer intercepts results; a failure here
  // would otherwise land in the array. ASSERT guards the reads of index 0 below.
  ASSERT_EQ(results.size(), 1);
  EXPECT_TRUE(results.GetTestPartResult(0).skipped());
  EXPECT_STREQ(results.GetTestPartResult(0).message(), "the peer program is missing");
}

// Here (root, as the tests run) the namespace is had; the reason is empty.
TEST(PrivateNetwork, IsEnteredOrSaysWhyNot) {
  bool entered = net::enter_private_network();
  EXPECT_EQ(entered, net::private_network_failure().empty()) << net::private_network_failure();
  if (::geteuid() != 0) {
    EXPECT_EQ(net::private_network_failure(), "needs root for a private network namespace");
  }
  ZVK_REQUIRE_PRIVATE_NETWORK();
  EXPECT_NE(net::free_port(), 0);  // loopback is up inside

}

}  // namespace
}  // namespace zvk_testing
