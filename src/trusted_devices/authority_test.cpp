/*
 * Checks how the authentication scope is derived and when memory and files count as agreeing. The
 * scope text and its SHA-256 are held to fixed vectors first, then the effect of each option on
 * switch, period and digest. The AuthScope tests run trusted_device_auth_scope() inside a
 * temporary home and change memory and files apart from each other to bring out its errors. The
 * last test follows the storage lock from a normal release to the poisoned state.
 */
#include "src/trusted_devices/authority.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/config/permanent_password/password.h"
#include "libs/zvk_common/src/config/store.h"
#include "libs/zvk_common/src/config/test_paths.h"
#include "libs/zvk_common/src/log/log.h"
#include "src/trusted_devices/storage.h"

namespace vodozarezuv::trusted_devices {
namespace {

namespace cfg = zvk_common::config;
using zvk_testing::TempHome;
using zvk_testing::write_file;

// Two characters for each of the 32 bytes plus the terminating zero make the 65 that
// sodium_bin2hex needs.
std::string hex(const Digest& d) {
  char out[65];
  sodium_bin2hex(out, sizeof out, d.data(), d.size());
  return out;
}

// Bytes 0 to 31 in order, so a swapped or dropped byte shows up at once in the decimal array of
// the scope text.
Digest counting_digest() {
  Digest d;
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i);
  return d;
}

// Pins the exact bytes of the scope text. A change in spacing, escaping or member order would
// change the digest, and grants bound to the earlier digest would then be out of sync.
TEST(ScopeText, TextsAndDigestsMatchTheVectors) {
  struct Case {
    const char* name;
    std::optional<Digest> password_digest;
    std::string salt, two_factor;
    bool enabled;
    std::string text, sha256;
  };
  const Case cases[] = {
      {"no digest", std::nullopt, "ab", "", true, R"([null,"ab","",true])",
       "2b6b102ff62edbd8ca62052f731b9275485cca02267cc2aba2810a65c8674f4c"},
      {"digest and switch off", counting_digest(), "s", "x", false,
       R"([[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31],"s","x",false])",
       "2870be5fabaa76ab14f0d604699590e329a2643580ffe95e892ec195879031dd"},
      {"escapes and UTF-8", std::nullopt, "q\"b\\\n\x01", "\xc3\xa9", true,
       "[null,\"q\\\"b\\\\\\n\\u0001\",\"\xc3\xa9\",true]",
       "65ac705b72d1b864649c1edc6fc3fab84288bef5bcdec2522a5be83d6cd9ebc5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = scope_text(c.password_digest, c.salt, c.two_factor, c.enabled);
    EXPECT_EQ(text, c.text);
    Digest d;
    // Hashing here, apart from compute_scope_digest, tells a wrong text from a wrong digest step.
    crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EXPECT_EQ(hex(d), c.sha256);
  }

  // Ties compute_scope_digest to the first vector. An empty password gives no password digest and
  // so null in the text, and a "2fa" that is present but empty counts the same as an absent one.
  TempHome home;
  cfg::StringMap options{{"2fa", ""}};
  auto scope = compute_scope_digest(PasswordRecord{"", "ab"}, options, false);
  EXPECT_FALSE(scope.password_digest);
  EXPECT_EQ(scope.salt, "ab");
  EXPECT_EQ(hex(scope.digest), cases[0].sha256);
}

// Each row gives only the options it is about, so the other two results show the defaults: no
// second factor, enabled, 90 days.
TEST(ComputeScope, OptionsGiveTwoFactorSwitchAndPeriod) {
  TempHome home;
  struct Case {
    const char* name;
    cfg::StringMap options;
    std::string two_factor;
    bool enabled;
    std::uint32_t days;
  };
  // Only the exact text "N" switches the feature off. A period of "0" is a real value and must
  // stay distinct from an empty one, which falls back to 90.
  const Case cases[] = {
      {"empty map", {}, "", true, 90},
      {"lower-case n is enabled", {{"enable-trusted-devices", "n"}}, "", true, 90},
      {"empty switch is enabled", {{"enable-trusted-devices", ""}}, "", true, 90},
      {"only N disables", {{"enable-trusted-devices", "N"}, {"2fa", "secret"}}, "secret", false, 90},
      {"period 0", {{"trusted-device-expiration-days", "0"}}, "", true, 0},
      {"period 1", {{"trusted-device-expiration-days", "1"}}, "", true, 1},
      {"period 7", {{"trusted-device-expiration-days", "7"}}, "", true, 7},
      {"period 30", {{"trusted-device-expiration-days", "30"}}, "", true, 30},
      {"period empty", {{"trusted-device-expiration-days", ""}}, "", true, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zvk_common::log::Capture capture;
    auto scope = compute_scope_digest(PasswordRecord{}, c.options, false);
    EXPECT_EQ(scope.two_factor, c.two_factor);
    EXPECT_EQ(scope.enabled, c.enabled);
    EXPECT_EQ(scope.expiration_days, c.days);
    // An unset or empty period is a normal state, so neither it nor an accepted value may warn.
    EXPECT_FALSE(capture.contains("Invalid trusted-device expiration period"));
  }
}

// Periods are matched as text, not parsed: 14 is outside the accepted set, while " 7" and "007"
// are refused although a number parser could read both as 7. The three calls fall into one
// 30-second window and leave one record. The throttle is a static inside the function, so its
// window is shared with any invalid period met earlier in the same process.
TEST(ComputeScope, InvalidPeriodWarnsOncePerWindowWithCount) {
  TempHome home;
  zvk_common::log::Capture capture;
  for (const char* v : {"14", " 7", "007"})
    EXPECT_EQ(trusted_device_expiration_days({{"trusted-device-expiration-days", v}}), 90u);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Invalid trusted-device expiration period; using the default of 90 days");
  EXPECT_EQ(records[0].target, "vodozarezuv::trusted_devices::policy");
  EXPECT_EQ(records[0].level, zvk_common::log::Level::Warn);
}

// The period stays out of the digest, so changing the lifetime does not unbind existing grants,
// while a new salt, second factor or switch state does.
TEST(ComputeScope, DigestFollowsSaltTwoFactorAndSwitchButNotPeriod) {
  TempHome home;
  auto digest = [](std::string salt, cfg::StringMap options) {
    return compute_scope_digest(PasswordRecord{"", std::move(salt)}, std::move(options), false).digest;
  };
  const Digest base = digest("s1", {{"2fa", "a"}});
  EXPECT_EQ(base, digest("s1", {{"2fa", "a"}}));
  EXPECT_EQ(base, digest("s1", {{"2fa", "a"}, {"trusted-device-expiration-days", "7"}}));
  EXPECT_NE(base, digest("s2", {{"2fa", "a"}}));
  EXPECT_NE(base, digest("s1", {{"2fa", "b"}}));
  EXPECT_NE(base, digest("s1", {{"2fa", "a"}, {"enable-trusted-devices", "N"}}));
}

// Makes every store of a record file fail at its write while it lives.
class FailingStores {
 public:
  // With a file size limit of 0 a write that would grow a file fails. SIGXFSZ has to be ignored
  // first, since its default action ends the process instead of letting the write return an error.
  // Only the soft limit is lowered, which lets the destructor raise it again without privileges.
  FailingStores() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit zero = old_;
    zero.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &zero);
  }
  // The limit holds for the whole process, so an object of this class should live no longer than
  // the one store that has to fail.
  ~FailingStores() { ::setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  rlimit old_{};
};

// Two states that must agree: a home where nothing was stored, and one with a password and options
// written through the normal calls. The second works only if the file's password is unsealed
// before it is hashed.
TEST(AuthScope, MemoryAndFilesAgreeOnAFreshHostAndWithAStoredPassword) {
  TempHome home;
  auto fresh = trusted_device_auth_scope();
  ASSERT_TRUE(fresh) << fresh.error().full_text();
  EXPECT_FALSE(fresh->password_digest);
  EXPECT_EQ(fresh->expiration_days, 90u);

  // The file holds the password sealed, memory holds it open.
  ASSERT_TRUE(cfg::write_permanent_password("Correct-horse-1"));
  cfg::write_option("2fa", "totp-secret");
  cfg::write_option("trusted-device-expiration-days", "7");
  auto after = trusted_device_auth_scope();
  ASSERT_TRUE(after) << after.error().full_text();
  EXPECT_TRUE(after->password_digest);
  EXPECT_EQ(after->two_factor, "totp-secret");
  EXPECT_EQ(after->expiration_days, 7u);
  // The password and the second factor account for the new digest; the period of 7 has no part in
  // it.
  EXPECT_NE(after->digest, fresh->digest);
}

// The first call shows that both sides agree beforehand, so the later error can come only from the
// failed store, which changed the option in memory and left the file as it was.
TEST(AuthScope, FailedStoreLeavesMemoryAndFilesOutOfSync) {
  TempHome home;
  ASSERT_TRUE(trusted_device_auth_scope());
  {
    // The inner block ends the size limit before the scope is read again.
    FailingStores failing;
    zvk_common::log::Capture capture;
    cfg::write_option("2fa", "changed-in-memory-only");
    ASSERT_TRUE(capture.contains("Failed to store 2 config")) << "the store was expected to fail";
  }
  auto scope = trusted_device_auth_scope();
  ASSERT_FALSE(scope);
  EXPECT_EQ(scope.error().text(),
            "Trusted-device authentication settings are out of sync; reconnect after configuration sync");
}

// The digests are equal here because the period is not part of them, so this shows that the
// comparison also covers expiration_days.
TEST(AuthScope, PeriodDifferingOnlyInMemoryIsOutOfSync) {
  TempHome home;
  // Writing to the shared object directly changes memory without storing the file.
  cfg::SHARED_CONFIG2().write([](cfg::Config2& c) { c.options["trusted-device-expiration-days"] = "7"; });
  auto scope = trusted_device_auth_scope();
  ASSERT_FALSE(scope);
  EXPECT_EQ(scope.error().text(),
            "Trusted-device authentication settings are out of sync; reconnect after configuration sync");
}

// Separates the two error texts: a path that is a directory fails as Open, a file with bad TOML or
// a value of the wrong kind fails as Read.
TEST(AuthScope, UnreadableOrMalformedFilesAreErrorsWithCauses) {
  struct Case {
    const char* name;
    bool config2;  // which file is spoiled
    bool directory;
    std::string content;
    std::string text;
  };
  const Case cases[] = {
      {"Config2 not TOML", true, false, "options = [", "Read trusted-device authentication settings"},
      {"Config2 options not a table", true, false, "options = 5\n", "Read trusted-device authentication settings"},
      {"Config2 option not text", true, false, "[options]\n2fa = 1\n", "Read trusted-device authentication settings"},
      {"Config2 repeated options", true, false, "[options]\n[options]\n",
       "Read trusted-device authentication settings"},
      {"Config password not text", false, false, "password = 1\n", "Read trusted-device authentication settings"},
      {"Config2 is a directory", true, true, "", "Open trusted-device authentication settings"},
      {"Config is a directory", false, true, "", "Open trusted-device authentication settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    std::string path = c.config2 ? cfg::test::config2_path(home.path()) : cfg::test::config_path(home.path());
    // The home is new in each round, so the directory for the spoiled file may not exist yet.
    std::filesystem::create_directories(cfg::test::config_dir(home.path()));
    if (c.directory)
      std::filesystem::create_directory(path);
    else
      write_file(path, c.content);
    auto scope = trusted_device_auth_scope();
    ASSERT_FALSE(scope);
    EXPECT_EQ(scope.error().text(), c.text);
    // The cause appears in full_text() for logs, but the conversion to a plain Error drops it, so
    // callers show only the short text.
    ASSERT_EQ(scope.error().causes.size(), 1u);
    EXPECT_FALSE(scope.error().causes[0].empty());
    EXPECT_EQ(scope.error().full_text(), c.text + ": " + scope.error().causes[0]);
    EXPECT_EQ(zvk_common::Error(scope.error()).text(), c.text);
  }
}

// One key for each path through the layers: a comes from the defaults alone, b is a default
// replaced by the given value, c is a given value replaced by the override, and d passes through
// unchanged.
TEST(AuthScope, OverlayPutsRequestBetweenDefaultsAndOverrides) {
  TempHome home;
  cfg::DEFAULT_OPTION_MAP().write([](cfg::StringMap& m) { m = {{"a", "default"}, {"b", "default"}}; });
  cfg::OVERRIDE_OPTION_MAP().write([](cfg::StringMap& m) { m = {{"c", "override"}}; });
  auto out = overlay_option_map({{"b", "given"}, {"c", "given"}, {"d", "given"}});
  EXPECT_EQ(out, (cfg::StringMap{{"a", "default"}, {"b", "given"}, {"c", "override"}, {"d", "given"}}));
}

TEST(StorageLock, PoisonedByAFailedHolderThenReportedAsError) {
  {
    auto guard = lock_trusted_device_storage();
    ASSERT_TRUE(guard);
  }
  // A second holder can take it once the first has gone.
  std::thread([] { EXPECT_TRUE(lock_trusted_device_storage()); }).join();
  // The exception destroys the guard during unwinding, and that is what poisons the lock; leaving
  // a block normally, as above, does not.
  try {
    auto guard = lock_trusted_device_storage();
    ASSERT_TRUE(guard);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto again = lock_trusted_device_storage();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Trusted-device storage lock is poisoned");
}

}  // namespace
}  // namespace vodozarezuv::trusted_devices
