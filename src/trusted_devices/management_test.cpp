/*
 * Runs the four management commands through manage_trusted_devices against a temporary home and
 * checks both the reply and what is left in the file. Most tests bind a set of grants to the
 * current settings, then change a setting, a file or the selection, and send one command. Record
 * times are given relative to kNow, so validity and new expiries can be compared exactly. Refused
 * commands are also checked for leaving the stored grants alone.
 */
#include "src/trusted_devices/management.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/log/log.h"
#include "src/trusted_devices/authority.h"
#include "src/trusted_devices/test_support.h"

namespace vodozarezuv::trusted_devices {
namespace {

using namespace test;
namespace td = zvk_common::ipc_data::trusted_device;
using zvk_testing::read_file;
using zvk_testing::write_file;

// These wrappers use the public entry point, so each call takes and releases the storage lock by
// itself.
TrustResult<TrustedDeviceReply> list() { return manage_trusted_devices({td::List{}}); }
TrustResult<TrustedDeviceReply> clear() { return manage_trusted_devices({td::Clear{}}); }
TrustResult<TrustedDeviceReply> remove(std::vector<Digest> ids) { return manage_trusted_devices({td::Remove{ids}}); }
TrustResult<TrustedDeviceReply> renew(std::vector<Digest> ids) { return manage_trusted_devices({td::Renew{ids}}); }

// Gives an empty string after a failed check, so the caller's comparison fails as well and the
// test goes on without reading a missing value. The error is read only when the check fails,
// because the streamed message is not evaluated otherwise.
std::string devices_text(const TrustResult<TrustedDeviceReply>& r) {
  EXPECT_TRUE(r) << r.error().full_text();
  if (!r) return {};
  const auto* d = std::get_if<td::Devices>(&r->value);
  EXPECT_TRUE(d);
  return d ? d->json : std::string();
}

bool is_done(const TrustResult<TrustedDeviceReply>& r) {
  EXPECT_TRUE(r) << r.error().full_text();
  return r && std::holds_alternative<td::Done>(r->value);
}

// An unexpected success gives an empty string, which then differs from the error text the caller
// expects.
std::string error_text(const TrustResult<TrustedDeviceReply>& r) {
  EXPECT_FALSE(r);
  return r ? std::string() : r.error().text();
}

// The scope is taken from the settings as they are now, so options a test relies on must be
// written first. Changing "2fa" or the switch afterwards leaves these grants out of sync.
Grants bind_grants(std::vector<Record> records) {
  auto scope = trusted_device_auth_scope();
  EXPECT_TRUE(scope) << scope.error().full_text();
  Grants g;
  EXPECT_TRUE(reset_grants(g, scope->digest));
  g.records = std::move(records);
  store(g);
  return g;
}

// Makes the Config file unreadable as settings (the in-memory Config is
// loaded first, so nothing rewrites the file).
void spoil_config_file(const TrustHome& home) {
  (void)cfg::config_snapshot();
  // No store may have run yet in this home, so the directory is made here.
  std::filesystem::create_directories(cfg::test::config_dir(home.path()));
  write_file(home.config_path(), "password = [\n");
}

// Decimal bytes in brackets, the form that record_id has in the device list.
std::string digest_text(const Digest& d) {
  std::string s = "[";
  for (std::size_t i = 0; i < d.size(); ++i) s.append(i ? "," : "").append(std::to_string(d[i]));
  return s + "]";
}

// The spoiled file would make the scope fail, so an empty list proves that List answered before
// asking for it. Nothing is written either.
TEST(ManageList, NothingStoredListsNoDevicesWithoutTheScope) {
  TrustHome home;
  spoil_config_file(home);
  EXPECT_EQ(devices_text(list()), R"({"devices":[]})");
  EXPECT_FALSE(file_trust().grants);
}

// Stored grants that cannot be decoded do not make List fail: they are revoked with a warning, and
// an empty set bound to the current scope takes their place in the file.
TEST(ManageList, UnreadableGrantsAreRevokedAndAFreshSetIsBound) {
  TrustHome home;
  put_trust_fields("", "0");
  zvk_common::log::Capture capture;
  EXPECT_EQ(devices_text(list()), R"({"devices":[]})");
  EXPECT_TRUE(capture.contains("Revoking unreadable trusted-device grants: Invalid encrypted trusted-device grants"));
  auto scope = trusted_device_auth_scope();
  ASSERT_TRUE(scope);
  auto g = file_grants();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->scope, scope->digest);
  EXPECT_TRUE(g->records.empty());
  EXPECT_NE(g->generation, Digest{});
}

// Five grants go in and two are listed. Record 3 expired one millisecond ago, record 4 starts in
// the future, and dup has the same id as the older a. The entry b comes first because its time is
// kNow - 200 against kNow - 100, although it was stored last. The quote in the first id checks the
// escaping.
TEST(ManageList, ListsValidGrantsOnceOldestFirst) {
  TrustHome home;
  Record a = record(1, kNow - 100, 0, false, "a\"1");
  Record dup = record(1, kNow - 50, kNow + 5, false, "dup");
  Record b = record(2, kNow - 200, kNow + 10, true, "b");
  b.origin = filled(8);
  bind_grants({a, record(3, kNow - 10, kNow - 1), record(4, kNow + 10, 0), dup, b});
  const std::string want = R"({"devices":[{"expires_at":)" + std::to_string(kNow + 10) +
                           R"(,"id":"b","name":"name","platform":"mac","record_id":)" + digest_text(record_id(b)) +
                           R"(,"time":)" + std::to_string(kNow - 200) +
                           R"(},{"expires_at":0,"id":"a\"1","name":"name",)" + R"("platform":"mac","record_id":)" +
                           digest_text(record_id(a)) + R"(,"time":)" + std::to_string(kNow - 100) + "}]}";
  EXPECT_EQ(devices_text(list()), want);
  // The repeated grant is hidden from the list but stays stored, so a, dup and b make three.
  EXPECT_EQ(file_grants()->records.size(), 3u) << "expired and not-yet-valid grants pruned";
}

// A readable set of another scope is reported and not revoked, unlike an unreadable one.
TEST(ManageList, GrantsOfAnotherScopeAreOutOfSync) {
  TrustHome home;
  Grants other;
  other.scope = filled(9);
  store(other);
  EXPECT_EQ(error_text(list()), "Trusted-device grants are out of sync; restart the host to synchronize");
}

// The grants are bound while the settings can still be read, and they must exist, since List would
// otherwise answer before it needs the scope.
TEST(ManageList, ScopeErrorIsAnsweredWithItsOwnText) {
  TrustHome home;
  bind_grants({});
  spoil_config_file(home);
  auto r = list();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Read trusted-device authentication settings");
  EXPECT_EQ(zvk_common::Error(r.error()).text(), "Read trusted-device authentication settings");
  EXPECT_EQ(r.error().causes.size(), 1u);
}

// The first two records share an id although their times differ, so removing that one id takes
// both and leaves b. The foreign scope is kept by the write.
TEST(ManageRemove, RemovesMatchingGrantsAndWritesOnlyWhenSomethingWent) {
  TrustHome home;
  Grants other;  // removal needs no scope check
  other.scope = filled(9);
  Record a = record(1, kNow - 30, 0);
  Record a_again = record(1, kNow - 20, 0, false, "again");
  Record b = record(2, kNow - 10, 0);
  other.records = {a, a_again, b};
  store(other);
  const std::string before = read_file(home.config2_path());

  EXPECT_TRUE(is_done(remove({})));
  EXPECT_TRUE(is_done(remove({filled(77)})));
  EXPECT_EQ(read_file(home.config2_path()), before) << "nothing removed, nothing written";

  // The unknown id beside the known one is ignored and does not fail the command.
  EXPECT_TRUE(is_done(remove({record_id(a), filled(77)})));
  auto g = file_grants();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->records, std::vector<Record>{b});
  EXPECT_EQ(g->scope, filled(9));
}

// Sets what Renew needs to get past its settings checks: a second factor that is not empty and a
// period other than 0. The home is constructed before SetUp runs, so the options land in the
// temporary one.
class ManageRenew : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg::write_option("2fa", "secret");
    cfg::write_option("trusted-device-expiration-days", "7");
  }
  TrustHome home_;
};

// The second check shows that the lock really was poisoned while the empty selection got its own
// answer.
TEST_F(ManageRenew, EmptySelectionIsRefusedWithoutTheLock) {
  poison_storage_lock();
  EXPECT_EQ(error_text(renew({})), "Select at least one trusted device");
  EXPECT_EQ(error_text(list()), "Trusted-device storage lock is poisoned");
}

// For the first two rows the changed option also changes the scope digest. Getting the settings
// error and not the out of sync one shows that the settings are checked before the grants.
TEST_F(ManageRenew, RefusedByTheScopeSettings) {
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    std::string error;
  };
  const Case cases[] = {
      {"switch off", "enable-trusted-devices", "N", "Trusted devices require two-factor authentication to be enabled"},
      {"2fa empty", "2fa", "", "Trusted devices require two-factor authentication to be enabled"},
      {"never expire", "trusted-device-expiration-days", "0", "Trusted devices are configured to never expire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The home is shared by all rows, so the options are put back before the grants are bound;
    // otherwise a row would start with the setting the previous one spoiled.
    cfg::write_option("2fa", "secret");
    cfg::write_option("trusted-device-expiration-days", "7");
    cfg::write_option("enable-trusted-devices", "");
    Record r = record(1, kNow - 10, kNow + 10);
    bind_grants({r});
    cfg::write_option(c.key, c.value);
    const std::string before = stored_grant_text();
    EXPECT_EQ(error_text(renew({record_id(r)})), c.error);
    EXPECT_EQ(stored_grant_text(), before);
  }
}

// The expired grant is pruned when the grants are looked up, so its id is no longer found and the
// command stops before the valid one is touched.
TEST_F(ManageRenew, OneExpiredIdRenewsNeither) {
  Record valid = record(1, kNow - 10, kNow + 10);
  Record expired = record(2, kNow - 10, kNow - 1);
  bind_grants({valid, expired});
  EXPECT_EQ(error_text(renew({record_id(valid), record_id(expired)})),
            "Trusted device expired or was revoked; refresh the list");
  auto g = file_grants();
  ASSERT_TRUE(g);
  ASSERT_EQ(g->records.size(), 1u) << "the expired grant is pruned on its own";
  EXPECT_EQ(g->records[0].info.expires_at, kNow + 10);
  // An id that never existed gets the same answer as an expired one.
  EXPECT_EQ(error_text(renew({filled(50)})), "Trusted device expired or was revoked; refresh the list");
}

// The expiry is counted from now, so a grant without an end and one with 10 milliseconds left both
// end at kNow + 7 * kMsPerDay. The grant outside the selection keeps its own expiry.
TEST_F(ManageRenew, RenewsSelectedGrantsToNowPlusThePeriod) {
  Record permanent = record(1, kNow - 10, 0);
  Record soon = record(2, kNow - 10, kNow + 10);
  Record untouched = record(3, kNow - 5, kNow + 20);
  bind_grants({permanent, soon, untouched});
  EXPECT_TRUE(is_done(renew({record_id(permanent), record_id(soon)})));
  auto g = file_grants();
  ASSERT_TRUE(g);
  ASSERT_EQ(g->records.size(), 3u);
  EXPECT_EQ(g->records[0].info.expires_at, kNow + 7 * kMsPerDay);
  EXPECT_EQ(g->records[1].info.expires_at, kNow + 7 * kMsPerDay);
  EXPECT_EQ(g->records[2].info.expires_at, kNow + 20);
}

// The settings allow renewing here, so the refusal comes from the grants' scope alone, even though
// the id is present and valid.
TEST_F(ManageRenew, GrantsOfAnotherScopeAreOutOfSync) {
  Grants other;
  other.scope = filled(9);
  Record r = record(1, kNow - 10, 0);
  other.records = {r};
  store(other);
  EXPECT_EQ(error_text(renew({record_id(r)})),
            "Trusted-device grants are out of sync; restart the host to synchronize");
}

// Clearing a host without grants must not create an empty set in the file.
TEST(ManageClear, NothingStoredIsDoneWithoutAWrite) {
  TrustHome home;
  EXPECT_TRUE(is_done(clear()));
  EXPECT_FALSE(file_trust().grants);
}

// The scope stays the same, so the new generation is what sets the cleared set apart from the one
// before it.
TEST(ManageClear, RevokesEverythingUnderTheCurrentScope) {
  TrustHome home;
  const Grants before = bind_grants({record(1, kNow - 10, 0)});
  EXPECT_TRUE(is_done(clear()));
  auto g = file_grants();
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->records.empty());
  EXPECT_EQ(g->scope, before.scope);
  EXPECT_NE(g->generation, before.generation);
}

// The grants are bound before the file is spoiled, because binding needs a readable scope. Clear
// then has to succeed and leave an empty set with no scope, with the cause kept in the log.
TEST(ManageClear, UnreadableSettingsRevokeWithoutAScope) {
  TrustHome home;
  bind_grants({record(1, kNow - 10, 0)});
  spoil_config_file(home);
  zvk_common::log::Capture capture;
  EXPECT_TRUE(is_done(clear()));
  auto records = trust_records(capture);
  // The warning is throttled by a static in the handler, so this count relies on no other clear
  // without a scope having logged in the same window.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].message.starts_with(
      "Cannot read trusted-device authentication settings; revoking grants without an authentication scope: "
      "Read trusted-device authentication settings: TOML parse error"))
      << records[0].message;
  EXPECT_EQ(records[0].target, "vodozarezuv::trusted_devices");
  auto g = file_grants();
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->records.empty());
  EXPECT_FALSE(g->scope);

  // Without the spoiled file the settings can be read again, so List gets past the scope and fails
  // on the set that is bound to none.
  std::filesystem::remove(home.config_path());
  EXPECT_EQ(error_text(list()), "Trusted-device grants are out of sync; restart the host to synchronize");
}

}  // namespace
}  // namespace vodozarezuv::trusted_devices
