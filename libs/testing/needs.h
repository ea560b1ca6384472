#pragma once
// What a test does when the machine lacks what it needs (root, a private
// namespace, a peer program): it skips with the reason on a developer's
// machine, and fails with it under CI (CI=true), where a skip would hide that
// the test never ran.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zvk_testing {

enum class MissingNeed { Skip, Fail };

// The decision for a value of the CI environment variable (null when unset):
// "true" in any case, or "1", means CI.
MissingNeed missing_need_action(const char* ci_value);

}  // namespace zvk_testing

// Ends the current test unless `condition` holds: a skip, or under CI a
// failure, either way with the reason.
#define ZVK_REQUIRE(condition, reason)                                                                   \
  do {                                                                                                \
    if (!(condition)) {                                                                               \
      if (::zvk_testing::missing_need_action(std::getenv("CI")) == ::zvk_testing::MissingNeed::Fail) \
        GTEST_FAIL() << "cannot run under CI: " << (reason);                                          \
      else                                                                                            \
        GTEST_SKIP() << (reason);                                                                     \
    }                                                                                                 \
  } while (0)

// Ends the current test unless it runs as root; `why` says what for.
#define ZVK_REQUIRE_ROOT(why) ZVK_REQUIRE(::geteuid() == 0, std::string("needs root ") + (why))
