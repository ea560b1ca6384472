/*
 * Checks the system queries partly against fixed expectations and partly against direct calls on
 * the host running the tests. Cases that depend on HOME or TZ set the variable through ScopedEnv
 * first, so they change state shared by the whole process. The user database tests need a root
 * entry with uid and gid 0 and an entry for the user running them.
 */
#include "libs/platform/posix/system.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "libs/platform/posix/proc.h"
#include "libs/testing/testing.h"

namespace platform {
namespace {

using namespace std::chrono;
using zvk_testing::ScopedEnv;

TEST(System, HomeDirectory) {
  auto entry = user_by_uid(real_uid());
  ASSERT_TRUE(entry.has_value());
  {
    ScopedEnv home("HOME", "/some/where");
    EXPECT_EQ(home_dir(), "/some/where");
  }
  // An empty HOME and an unset one must both fall back to the user database.
  for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv home("HOME", value);
    EXPECT_EQ(home_dir(), entry->home.empty() ? std::nullopt : std::optional(entry->home));
  }
}

TEST(System, EnvironmentVariable) {
  // A variable set to the empty string is still present, so the two expectations below differ.
  ScopedEnv set("ZVK_SYSTEM_TEST_VAR", ""), unset("ZVK_SYSTEM_TEST_UNSET", std::nullopt);
  EXPECT_EQ(env_var("ZVK_SYSTEM_TEST_VAR"), "");
  EXPECT_EQ(env_var("ZVK_SYSTEM_TEST_UNSET"), std::nullopt);
}

TEST(System, UserDatabase) {
  auto root = user_by_uid(0);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->name, "root");
  EXPECT_EQ(root->gid, 0u);
  auto by_name = user_by_name("root");
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->uid, 0u);
  EXPECT_EQ(by_name->home, root->home);
  EXPECT_FALSE(user_by_name("no-such-user-zvk").has_value());
  // The id fits a 32-bit unsigned uid_t, and the test relies on no account using it.
  EXPECT_FALSE(user_by_uid(4000000123u).has_value());
  EXPECT_EQ(real_uid(), ::getuid());
  EXPECT_EQ(effective_uid(), ::geteuid());
}

TEST(System, CurrentExecutable) {
  auto exe = current_executable_path();
  ASSERT_TRUE(exe.has_value());
  // Ties the test to the name of its binary, so renaming that target means changing this string.
  EXPECT_EQ(std::filesystem::path(*exe).filename(), "platform_posix_test");
  EXPECT_TRUE(std::filesystem::path(*exe).is_absolute());
}

TEST(System, HostName) {
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(host_name(), buf);
}

TEST(System, LocalTimeWithOffset) {
  struct Case {
    const char* tz;
    int offset;
    int hour;
    int day;
  };
  // 2026-03-04 23:30:00.250000 UTC
  auto t = sys_days(year_month_day(year(2026), month(3), day(4))) + hours(23) + minutes(30) + milliseconds(250);
  // The sign in a POSIX TZ string counts westward. "XYZ-05:30" therefore lies 5.5 hours east,
  // 19800 seconds, and 23:30 on the 4th becomes 05:00 on the 5th; "XYZ+10" lies west and gives
  // 13:30 on the 4th.
  const Case cases[] = {{"UTC0", 0, 23, 4}, {"XYZ-05:30", 19800, 5, 5}, {"XYZ+10", -36000, 13, 4}};
  for (const auto& c : cases) {
    // tzset must follow each change of TZ, because localtime_r need not read the variable itself.
    ScopedEnv tz("TZ", c.tz);
    ::tzset();
    auto lt = local_time(t);
    EXPECT_EQ(lt.utc_offset_seconds, c.offset) << c.tz;
    EXPECT_EQ(lt.hour, c.hour) << c.tz;
    EXPECT_EQ(lt.day, c.day) << c.tz;
    EXPECT_EQ(lt.year, 2026);
    EXPECT_EQ(lt.month, 3);
    EXPECT_EQ(lt.microsecond, 250000);
  }
  // Before the epoch the fraction still counts forward from the whole second.
  ScopedEnv tz("TZ", "UTC0");
  ::tzset();
  // This is 1969-12-31 23:59:59.999999, which plain rounding toward zero would place in 1970.
  auto before = local_time(system_clock::time_point{} - microseconds(1));
  EXPECT_EQ(before.year, 1969);
  EXPECT_EQ(before.second, 59);
  EXPECT_EQ(before.microsecond, 999999);
  ::unsetenv("TZ");
  ::tzset();
}

TEST(System, UnixMillis) {
  EXPECT_EQ(unix_millis(system_clock::time_point{} + milliseconds(1234567)), 1234567);
}

}  // namespace
}  // namespace platform
