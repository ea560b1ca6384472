/*
 * Checks option changes end to end by calling apply_trusted_device_options and then reading back
 * the options file and the stored grants. The cases cover the scope, period and unrelated paths,
 * with grants stored and without, plus failures of the lock and of the scope computation. A
 * poisoned lock doubles as a probe: a call that still succeeds did not need the lock. The first
 * test calls trusted_device_options_changed directly.
 */
#include "src/trusted_devices/policy.h"

#include <gtest/gtest.h>

#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/log/log.h"
#include "src/trusted_devices/authority.h"
#include "src/trusted_devices/test_support.h"

namespace vodozarezuv::trusted_devices {
namespace {

using namespace test;

// A grant set bound to the current scope with the given records.
Grants bind_grants(std::vector<Record> records) {
  auto scope = trusted_device_auth_scope();
  EXPECT_TRUE(scope) << scope.error().full_text();
  Grants g;
  // reset_grants clears the records, so they are put in afterwards.
  EXPECT_TRUE(reset_grants(g, scope->digest));
  g.records = std::move(records);
  store(g);
  return g;
}

StringMap stored_options() { return cfg::SHARED_CONFIG2().copy().options; }

// Reads the file, not the shared copy in memory, so a test sees what was really written; an
// unreadable file gives an empty map.
StringMap file_options() {
  auto c = cfg::read_config2_file(cfg::config_file_for_suffix("2"));
  return c ? c->options : StringMap{};
}

TEST(TrustPolicy, OptionsChangedComparesTwoFactorAndSwitch) {
  struct Case {
    const char* name;
    StringMap a, b;
    bool changed;
  };
  const Case cases[] = {
      {"both empty", {}, {}, false},
      {"other keys only", {{"x", "1"}}, {{"x", "2"}, {"trusted-device-expiration-days", "7"}}, false},
      {"2fa added", {}, {{"2fa", ""}}, true},
      {"2fa removed", {{"2fa", "a"}}, {}, true},
      {"2fa changed", {{"2fa", "a"}}, {{"2fa", "b"}}, true},
      {"2fa same", {{"2fa", "a"}}, {{"2fa", "a"}}, false},
      {"switch absent to Y", {}, {{"enable-trusted-devices", "Y"}}, true},
      {"switch changed", {{"enable-trusted-devices", "Y"}}, {{"enable-trusted-devices", "N"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trusted_device_options_changed(c.a, c.b), c.changed);
    // The comparison has to give the same answer with the maps swapped.
    EXPECT_EQ(trusted_device_options_changed(c.b, c.a), c.changed);
  }
}

TEST(TrustPolicy, UnrelatedChangeLeavesGrantsByteForByteAndTakesNoLock) {
  TrustHome home;
  bind_grants({record(1, kNow - 10, 0)});
  const std::string before = stored_grant_text();
  ASSERT_FALSE(before.empty());
  poison_storage_lock();  // any attempt to take the lock would now fail

  // Starting from the stored options keeps "2fa", the switch and the period equal on both sides,
  // so the plain write path is taken.
  StringMap request = stored_options();
  request["audio-input"] = "mic";
  // check_first stays false because the early check would itself take the poisoned lock.
  auto r = apply_trusted_device_options(request, false);
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(stored_grant_text(), before);
  EXPECT_EQ(file_options().at("audio-input"), "mic");
}

TEST(TrustPolicy, ScopeChangeWithNothingStoredWritesOnlyOptions) {
  TrustHome home;
  // With nothing stored, the early check asks for no scope and store_scope_change runs just the
  // option write.
  auto r = apply_trusted_device_options({{"2fa", "secret"}}, true);
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(file_options().at("2fa"), "secret");
  EXPECT_FALSE(file_trust().grants);
}

TEST(TrustPolicy, ScopeChangeRevokesAndRebindsUnderTheNewScope) {
  struct Case {
    const char* name;
    StringMap request;
    bool digest_changes;  // "Y" enables as the absent switch did
  };
  const Case cases[] = {
      {"2fa changed", {{"2fa", "new-secret"}}, true},
      {"switch from absent to Y", {{"2fa", "secret"}, {"enable-trusted-devices", "Y"}}, false},
      {"switch from absent to N", {{"2fa", "secret"}, {"enable-trusted-devices", "N"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrustHome home;
    cfg::write_option("2fa", "secret");
    const Grants before = bind_grants({record(1, kNow - 10, 0), record(2, kNow - 5, kNow + 100)});
    auto r = apply_trusted_device_options(c.request, true);
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(file_options(), c.request);
    auto scope = trusted_device_auth_scope();
    ASSERT_TRUE(scope);
    auto after = file_grants();
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->records.empty());
    // A reset draws a new random generation even when the digest stays the same, as in the case of
    // the switch going from absent to Y.
    EXPECT_NE(after->generation, before.generation);
    EXPECT_EQ(after->scope, scope->digest);
    EXPECT_EQ(after->scope != before.scope, c.digest_changes);
  }
}

TEST(TrustPolicy, ScopeChangeNeedsAComputableScopeWhenGrantsAreStored) {
  TrustHome home;
  bind_grants({record(1, kNow - 10, 0)});
  const std::string before = stored_grant_text();
  // Memory now differs from the files, so the scope cannot be computed.
  cfg::SHARED_CONFIG2().write([](cfg::Config2& c) { c.options["2fa"] = "memory-only"; });
  // check_first makes the scope fail before the first write; without it the revoked set would
  // already be stored when the error came.
  auto r = apply_trusted_device_options({{"2fa", "requested"}}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Trusted-device authentication settings are out of sync; reconnect after configuration sync");
  EXPECT_FALSE(file_options().contains("2fa"));
  EXPECT_EQ(stored_grant_text(), before);
}

TEST(TrustPolicy, PoisonedLockEndsAScopeChange) {
  TrustHome home;
  poison_storage_lock();
  // With check_first false, the error comes from the lock taken in store_scope_change.
  auto r = apply_trusted_device_options({{"2fa", "x"}}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Trusted-device storage lock is poisoned");
}

TEST(TrustPolicy, PeriodChangeCapsOrLiftsExpiries) {
  struct Case {
    const char* name;
    std::string from, to;
    std::int64_t want_permanent, want_month;  // new expiries of a permanent and a 30-day grant
  };
  // Going from 7 to 90 turns the permanent grant's 0 into kNow + 90 days but leaves the 30-day
  // grant alone, since it ends before that cap. Going from 90 to 0 sets both to 0, meaning no
  // expiry.
  const Case cases[] = {
      {"90 to 7", "90", "7", kNow + 604'800'000, kNow + 604'800'000},
      {"90 to 0", "90", "0", 0, 0},
      {"0 to 1", "0", "1", kNow + 86'400'000, kNow + 86'400'000},
      {"7 to 90", "7", "90", kNow + 90 * kMsPerDay, kNow + 30 * kMsPerDay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrustHome home;
    cfg::write_option("trusted-device-expiration-days", c.from);
    // Record 3 expires exactly at kNow, and a grant is no longer valid at its expiry instant, so
    // it is pruned whatever the new period.
    bind_grants({record(1, kNow - 10, 0), record(2, kNow - 5, kNow + 30 * kMsPerDay), record(3, kNow - 9, kNow)});
    auto r = apply_trusted_device_options({{"trusted-device-expiration-days", c.to}}, false);
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(file_options().at("trusted-device-expiration-days"), c.to);
    auto g = file_grants();
    ASSERT_TRUE(g);
    ASSERT_EQ(g->records.size(), 2u) << "the expired grant is pruned";
    EXPECT_EQ(g->records[0].verifier, filled(1));
    EXPECT_EQ(g->records[0].info.expires_at, c.want_permanent);
    EXPECT_EQ(g->records[1].info.expires_at, c.want_month);
  }
}

TEST(TrustPolicy, PeriodChangeWithGrantsOfAnotherScopeWarnsAndStoresOptions) {
  TrustHome home;
  Grants other;
  // A scope that differs from the configured one sends the period changes down the branch that
  // leaves grants alone.
  other.scope = filled(9);
  other.records = {record(1, kNow - 10, 0)};
  store(other);
  const std::string before = stored_grant_text();
  zvk_common::log::Capture capture;
  ASSERT_TRUE(apply_trusted_device_options({{"trusted-device-expiration-days", "7"}}, false));
  // The second change falls within the throttle's 30 seconds, so its options are stored without a
  // second log record.
  ASSERT_TRUE(apply_trusted_device_options({{"trusted-device-expiration-days", "30"}}, false));
  auto records = trust_records(capture);
  ASSERT_EQ(records.size(), 1u) << "one warning per 30 s";
  EXPECT_EQ(records[0].message,
            "Trusted-device grants remain out of sync; applying options without changing those grants");
  EXPECT_EQ(records[0].target, "vodozarezuv::trusted_devices::policy");
  EXPECT_EQ(file_options().at("trusted-device-expiration-days"), "30");
  EXPECT_EQ(stored_grant_text(), before);
}

TEST(TrustPolicy, PeriodChangeWithNothingStoredWritesOnlyOptions) {
  TrustHome home;
  // apply_period_change finds nothing stored and returns before it needs a scope.
  ASSERT_TRUE(apply_trusted_device_options({{"trusted-device-expiration-days", "7"}}, false));
  EXPECT_EQ(file_options().at("trusted-device-expiration-days"), "7");
  EXPECT_FALSE(file_trust().grants);
}

}  // namespace
}  // namespace vodozarezuv::trusted_devices
