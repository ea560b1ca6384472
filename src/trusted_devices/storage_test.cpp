/*
 * Checks the JSON form of the grant set, the rules for single records and the sealed storage,
 * going from pure functions up to the Config2 file. The JSON and record cases pass literal text or
 * kNow straight in and need no home directory. The stored cases work inside a TrustHome, which
 * blanks the in-memory records and fixes the clock; they plant the trust fields, call the reading
 * side and compare its result with the file. They look at the file through file_trust and
 * file_grants, because read_trusted_device_grants may itself revoke or migrate what is being
 * checked.
 */
#include "src/trusted_devices/storage.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>

#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/log/log.h"
#include "src/trusted_devices/authority.h"
#include "src/trusted_devices/test_support.h"

namespace vodozarezuv::trusted_devices {
namespace {

using namespace test;
using zvk_testing::read_file;

// "[v,v,...]" with n values.
std::string array_of(int v, int n = 32) {
  // The default of 32 is the size of a Digest; other lengths serve the refusal cases. The comma
  // goes before every value but the first, so array_of(2, 3) gives [2,2,2].
  std::string s = "[";
  for (int i = 0; i < n; ++i) s.append(i ? "," : "").append(std::to_string(v));
  return s + "]";
}

const std::string kInfo = R"({"time":1,"expires_at":0,"id":"i","name":"n","platform":"p"})";
// Leaves off legacy and origin, so every accepted case built on it also shows that both are
// optional in the object form.
std::string record_text(const std::string& info = kInfo) {
  return R"({"verifier":)" + array_of(2) + R"(,"info":)" + info + "}";
}
// The records text is spliced in between the brackets as it is: an empty argument gives an empty
// list, and several records need their own commas.
std::string grants_text(const std::string& records) {
  return R"({"scope":null,"generation":)" + array_of(1) + R"(,"records":[)" + records + "]}";
}

TEST(GrantJson, WritesTheCompactFormAndReadsItBack) {
  Grants g;
  g.generation = filled(1);
  // A negative grant time and an absent expiry are both legal to write; the absent expiry must
  // come out as null, not as 0, which would mean "never expires".
  Record plain = record(2, -5, std::nullopt);
  plain.info.id = "a\"\n\x01";
  plain.info.name = "\xc3\xa9";
  g.records.push_back(plain);
  // Pins the exact bytes: no blanks, fixed member order, a missing scope written as null and
  // legacy written even when false, but a missing origin left out altogether.
  EXPECT_EQ(write_grants_json(g), R"({"scope":null,"generation":)" + array_of(1) + R"(,"records":[{"verifier":)" +
                                      array_of(2) +
                                      R"(,"info":{"time":-5,"expires_at":null,"id":"a\"\n\u0001","name":")" +
                                      "\xc3\xa9" + R"(","platform":"mac"},"legacy":false}]})");

  // Has what the first record lacks (an origin, the legacy flag, an expiry of 0), so the round
  // trip covers both states of each optional member. The defaulted comparison of Grants then
  // checks every field.
  Record with_origin = record(3, 7, 0, true);
  with_origin.origin = filled(4);
  g.records.push_back(with_origin);
  g.scope = filled(255);
  auto back = read_grants_json(write_grants_json(g));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, g);
}

TEST(GrantJson, ReaderAcceptsAndRefusesByTheStorageRules) {
  std::string deep_ok, deep_bad;
  // The Grants object is one level; an unknown member nested below it counts too.
  for (int i = 0; i < 127; ++i) deep_ok += "[";
  for (int i = 0; i < 127; ++i) deep_ok += "]";
  // 127 brackets inside the Grants object make 128 levels, the deepest text accepted; this extra
  // pair makes 129 and must be refused even though the member holding it is unknown and skipped.
  deep_bad = "[" + deep_ok + "]";
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Scope, legacy, origin and expires_at may be missing, while generation, records, verifier,
  // info, time and id may not. Repeats are refused for a known member but allowed for an unknown
  // one, as with x below. The array forms take members by position: exactly three for the set, two
  // to four for a record. Whole numbers written as 1.0 or 1e3 do not count as integers.
  const Case cases[] = {
      {"plain", grants_text(record_text()), true},
      {"whitespace between tokens and after", " {\t\"records\" :\n[ ] ,\r\"generation\":" + array_of(0) + "}\n ", true},
      {"text after the value", grants_text("") + " x", false},
      {"members in another order, unknown skipped",
       R"({"x":{"y":[1,2.5,"z"]},"records":[],"generation":)" + array_of(0) + R"(,"x":1})", true},
      {"known member twice", R"({"records":[],"records":[],"generation":)" + array_of(0) + "}", false},
      {"generation missing", R"({"records":[]})", false},
      {"records missing", R"({"generation":)" + array_of(0) + "}", false},
      {"array form", "[null," + array_of(0) + ",[]]", true},
      {"array form with scope", "[" + array_of(9) + "," + array_of(0) + ",[]]", true},
      {"array form short", "[null," + array_of(0) + "]", false},
      {"array form long", "[null," + array_of(0) + ",[],1]", false},
      {"record in array form, legacy and origin left off", grants_text("[" + array_of(2) + "," + kInfo + "]"), true},
      {"record in array form, all four", grants_text("[" + array_of(2) + "," + kInfo + ",true," + array_of(3) + "]"),
       true},
      {"record in array form, five", grants_text("[" + array_of(2) + "," + kInfo + ",true,null,1]"), false},
      {"info in array form", grants_text(record_text(R"([1,null,"i","n","p"])")), true},
      {"info in array form short", grants_text(record_text(R"([1,null,"i","n"])")), false},
      {"origin null", grants_text(R"({"verifier":)" + array_of(2) + R"(,"info":)" + kInfo + R"(,"origin":null})"),
       true},
      {"legacy not a bool", grants_text(R"({"verifier":)" + array_of(2) + R"(,"info":)" + kInfo + R"(,"legacy":1})"),
       false},
      {"verifier missing", grants_text(R"({"info":)" + kInfo + "}"), false},
      {"info missing", grants_text(R"({"verifier":)" + array_of(2) + "}"), false},
      {"31 bytes", grants_text(R"({"verifier":)" + array_of(2, 31) + R"(,"info":)" + kInfo + "}"), false},
      {"33 bytes", grants_text(R"({"verifier":)" + array_of(2, 33) + R"(,"info":)" + kInfo + "}"), false},
      {"byte 256", grants_text(R"({"verifier":)" + array_of(256) + R"(,"info":)" + kInfo + "}"), false},
      {"byte -1", grants_text(R"({"verifier":)" + array_of(-1) + R"(,"info":)" + kInfo + "}"), false},
      {"time missing", grants_text(record_text(R"({"id":"i","name":"n","platform":"p"})")), false},
      {"id missing", grants_text(record_text(R"({"time":1,"name":"n","platform":"p"})")), false},
      {"expires_at absent", grants_text(record_text(R"({"time":1,"id":"i","name":"n","platform":"p"})")), true},
      {"time a float", grants_text(record_text(R"({"time":1.0,"id":"i","name":"n","platform":"p"})")), false},
      {"time with exponent", grants_text(record_text(R"({"time":1e3,"id":"i","name":"n","platform":"p"})")), false},
      {"time at the signed 64-bit minimum",
       grants_text(record_text(R"({"time":-9223372036854775808,"id":"i","name":"n","platform":"p"})")), true},
      {"time beyond 64 bits",
       grants_text(record_text(R"({"time":9223372036854775808,"id":"i","name":"n","platform":"p"})")), false},
      {"id not text", grants_text(record_text(R"({"time":1,"id":5,"name":"n","platform":"p"})")), false},
      {"128 levels", R"({"records":[],"generation":)" + array_of(0) + R"(,"u":)" + deep_ok + "}", true},
      {"129 levels", R"({"records":[],"generation":)" + array_of(0) + R"(,"u":)" + deep_bad + "}", false},
      {"invalid UTF-8",
       grants_text(record_text(R"({"time":1,"id":")" + std::string("\xff") + R"(","name":"n","platform":"p"})")),
       false},
      {"not JSON", "grants", false},
      {"empty", "", false},
  };
  // A refusal carries no reason, so the case name in the trace and the text in the message are
  // what identify a failing row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_grants_json(c.text).has_value(), c.accepted) << c.text;
  }
}

TEST(GrantRecords, RecordIdValidityAndDuplicates) {
  Record r = record(2, 10, 0);
  Digest want;
  crypto_hash_sha256(want.data(), r.verifier.data(), 32);
  EXPECT_EQ(record_id(r), want);
  // Once an origin is set the verifier no longer counts, so the id changes although the verifier
  // stays the same.
  r.origin = filled(7);
  crypto_hash_sha256(want.data(), r.origin->data(), 32);
  EXPECT_EQ(record_id(r), want);

  struct Case {
    const char* name;
    Record rec;
    bool valid;
  };
  // Both bounds are tested at their edge: a grant time equal to now is valid, an expiry equal to
  // now is not. An absent expiry makes the record invalid, unlike 0.
  const Case cases[] = {
      {"expires at now", record(1, kNow - 10, kNow), false},
      {"expires after now", record(1, kNow - 10, kNow + 1), true},
      {"granted now, never expires", record(1, kNow, 0), true},
      {"granted in the future", record(1, kNow + 1, 0), false},
      {"expiry absent", record(1, kNow - 10, std::nullopt), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(record_valid_at(c.rec, kNow), c.valid);
  }

  // Records 0 and 2 share verifier 1 and so have one id, and record 1 expired a millisecond ago.
  // That leaves records 0 and 3.
  std::vector<Record> rs = {record(1, 1, 0, false, "first"), record(2, 2, kNow - 1), record(1, 3, 0, false, "second"),
                            record(3, 4, 0)};
  auto ids = valid_record_ids(rs, kNow);
  ASSERT_EQ(ids.size(), 2u);
  // The first member of a pair is the position in the input vector, not in the result, so the
  // second pair says 3.
  EXPECT_EQ(ids[0].first, 0u);
  EXPECT_EQ(ids[1].first, 3u);
  EXPECT_EQ(ids[0].second, record_id(rs[0]));
}

TEST(GrantRecords, PruneKeepsValidRecordsInTimeOrderAndThe128Newest) {
  Grants g;
  // Times run from kNow - 1000 to kNow - 871, two records more than the limit of 128.
  for (int i = 0; i < 130; ++i) g.records.push_back(record(static_cast<std::uint8_t>(i), kNow - 1000 + i, 0));
  // Legacy records at kNow - 2000, - 1300 and - 600. Two are older than every non-legacy record
  // and must still survive, since the limit does not count legacy ones.
  for (int i = 0; i < 3; ++i) g.records.push_back(record(200, kNow - 2000 + i * 700, 0, true));
  g.records.push_back(record(201, kNow - 5, kNow));  // expires now
  // Newest first, so the time order checked below has to come from the pruning and not from the
  // way the list was built.
  std::reverse(g.records.begin(), g.records.end());
  EXPECT_TRUE(prune_grant_records(g, kNow));
  // 134 records go in; the expired one and the two oldest non-legacy ones drop out, leaving 128 +
  // 3 = 131.
  ASSERT_EQ(g.records.size(), 131u);
  EXPECT_EQ(std::count_if(g.records.begin(), g.records.end(), [](const Record& r) { return r.legacy; }), 3);
  EXPECT_TRUE(std::is_sorted(g.records.begin(), g.records.end(),
                             [](const Record& a, const Record& b) { return a.info.time < b.info.time; }));
  for (const auto& r : g.records)
    if (!r.legacy) {
      EXPECT_GE(r.info.time, kNow - 998) << "one of the two oldest survived";
    }

  Grants full;
  // Exactly at the limit and in falling time order: the records get sorted, but the result is
  // false because it reports a changed count, not a changed order.
  for (int i = 0; i < 128; ++i) full.records.push_back(record(static_cast<std::uint8_t>(i), kNow - i, 0));
  EXPECT_FALSE(prune_grant_records(full, kNow));  // reordered, none removed
  EXPECT_EQ(full.records.size(), 128u);
  EXPECT_EQ(full.records.front().info.time, kNow - 127);
}

TEST(GrantRecords, ExpiryCapWithDaysAndZero) {
  Grants g;
  // One record for each kind of expiry. With 7 days the cap is kNow + 604,800,000: the 0 counts as
  // later than any cap and is lowered, kNow + 10 is already earlier and stays, 30 days is
  // shortened. The absent one must stay absent, or capping would turn an invalid record into a
  // valid one.
  g.records = {record(1, kNow, 0), record(2, kNow, kNow + 10), record(3, kNow, kNow + 30 * kMsPerDay),
               record(4, kNow, std::nullopt)};
  EXPECT_TRUE(expiry_cap(g, 7, kNow));
  EXPECT_EQ(g.records[0].info.expires_at, kNow + 604'800'000);
  EXPECT_EQ(g.records[1].info.expires_at, kNow + 10);
  EXPECT_EQ(g.records[2].info.expires_at, kNow + 604'800'000);
  EXPECT_EQ(g.records[3].info.expires_at, std::nullopt);
  // Capping again at the same time finds nothing to lower, so a caller can tell from the result
  // that nothing changed.
  EXPECT_FALSE(expiry_cap(g, 7, kNow));

  // Zero days means no limit, not immediate expiry: even the short kNow + 10 becomes 0, while the
  // absent expiry is again left alone.
  EXPECT_TRUE(expiry_cap(g, 0, kNow));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(g.records[i].info.expires_at, 0);
  EXPECT_EQ(g.records[3].info.expires_at, std::nullopt);
  EXPECT_FALSE(expiry_cap(g, 0, kNow));

  // The cap saturates instead of wrapping.
  Grants late;
  late.records = {record(1, 0, 0)};
  // 90 days is 7,776,000,000 ms but just 5 ms are left below the largest value, so a plain sum
  // would overflow, which is undefined for signed integers.
  EXPECT_TRUE(expiry_cap(late, 90, std::numeric_limits<std::int64_t>::max() - 5));
  EXPECT_EQ(late.records[0].info.expires_at, std::numeric_limits<std::int64_t>::max());
}

TEST(GrantRecords, ResetGivesAFreshGenerationAndNoRecords) {
  Grants g;
  g.records = {record(1, 1, 0)};
  ASSERT_TRUE(reset_grants(g, filled(5)));
  EXPECT_TRUE(g.records.empty());
  EXPECT_EQ(g.scope, filled(5));
  // Kept to show that a second reset draws a new generation. Two random 32-byte values, or one and
  // the all-zero default, coincide with negligible probability.
  const Digest first = g.generation;
  EXPECT_NE(first, Digest{});
  ASSERT_TRUE(reset_grants(g, std::nullopt));
  EXPECT_NE(g.generation, first);
  EXPECT_FALSE(g.scope);
}

TEST(GrantRecords, LegacyVerifierDigest) {
  auto d = legacy_verifier_digest({1, 2}, "a", "b", "c");
  ASSERT_TRUE(d);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, d->data(), d->size());
  // A fixed expected value pins the exact bytes that are hashed. Any change to their layout would
  // give migrated devices a different verifier.
  EXPECT_STREQ(hex, "4fe57f6d0bb435eb1e278ebcc5f06d3989856ea530b100c4caf1801af43ebe24");
  EXPECT_FALSE(legacy_verifier_digest({}, "a", "b", "c"));
}

TEST(StoredGrants, WriteSealsIntoTheFileAndMemoryAndEmptiesTheLegacyList) {
  TrustHome home;
  // Planted so that the write has something to empty; otherwise the check for an empty legacy
  // field would pass by itself.
  put_trust_fields("00legacy", std::nullopt);
  Grants g;
  g.generation = filled(3);
  g.records = {record(1, kNow, 0)};
  store(g);
  auto t = file_trust();
  EXPECT_EQ(t.legacy, "");
  ASSERT_TRUE(t.grants && t.grants->as_string());
  EXPECT_TRUE(t.grants->as_string()->starts_with("00"));
  EXPECT_EQ(file_grants(), g);
  // The in-memory record must hold the same sealed text as the file, so that neither copy keeps an
  // older set.
  auto memory = cfg::SHARED_CONFIG2().copy();
  EXPECT_EQ(memory.trusted_devices_v2, t.grants);
  EXPECT_EQ(memory.trusted_devices, "");
  auto back = read_trusted_device_grants();
  ASSERT_TRUE(back) << back.error().full_text();
  EXPECT_EQ(*back, g);
}

struct Unreadable {
  const char* name;
  std::string stored;  // empty: a sealed text that is no grant set
  std::string reason;
};

// GoogleTest finds this through the namespace of the type and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const Unreadable& u, std::ostream* os) { *os << u.name; }

// One process per case: the revocation warning is throttled per process.
class UnreadableGrants : public ::testing::TestWithParam<Unreadable> {};

TEST_P(UnreadableGrants, AreRevokedWithTheWarning) {
  const Unreadable& c = GetParam();
  TrustHome home;
  std::string stored = c.stored.empty() ? seal_text(R"({"generation":[]})") : c.stored;
  // The legacy text beside the grants cannot be opened either. On its own that would be an error,
  // but here revocation must succeed and clear both fields.
  put_trust_fields("00legacy-left-beside", stored);
  zvk_common::log::Capture capture;
  auto g = read_trusted_device_grants();
  ASSERT_TRUE(g) << g.error().full_text();
  EXPECT_EQ(*g, Grants{});
  auto records = trust_records(capture);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Revoking unreadable trusted-device grants: " + c.reason);
  EXPECT_EQ(records[0].target, "vodozarezuv::trusted_devices::storage");
  EXPECT_EQ(records[0].level, zvk_common::log::Level::Warn);
  auto t = file_trust();
  EXPECT_EQ(t.legacy, "");
  EXPECT_FALSE(t.grants);
  EXPECT_FALSE(cfg::SHARED_CONFIG2().copy().trusted_devices_v2);
  // A second revocation within the window is counted, not logged.
  put_trust_fields("", stored);
  // Empties the capture so that the first warning cannot be mistaken for a second one. The
  // throttle affects the log alone: the fields are still cleared.
  capture.clear();
  ASSERT_TRUE(read_trusted_device_grants());
  EXPECT_FALSE(capture.contains("Revoking"));
  EXPECT_FALSE(file_trust().grants);
}

// The reasons follow the stages of reading. A wrong prefix or bad Base64 fails before any
// decryption, well-formed Base64 of unsealed bytes fails in decryption, and a sealed text that
// opens fails as JSON. The names become part of the test names, so they hold letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(
    StoredGrants, UnreadableGrants,
    ::testing::Values(
        Unreadable{"LoneZero", "0", "Invalid encrypted trusted-device grants"},
        Unreadable{"OtherVersion", "01" + zvk_common::password_security::base64_encode(std::string_view("abcdef")),
                   "Invalid encrypted trusted-device grants"},
        Unreadable{"OutsideBase64Alphabet", "00ab-_cd", "Invalid encrypted trusted-device grants"},
        Unreadable{"Base64WithBlank", "00YWJj ZA==", "Invalid encrypted trusted-device grants"},
        Unreadable{"NotSealed",
                   "00" + zvk_common::password_security::base64_encode(std::string_view("0123456789abcdef0123456789")),
                   "Could not decrypt trusted-device grants"},
        Unreadable{"NoGrantSet", "", "Invalid trusted-device grants"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StoredGrants, GrantFieldThatIsNotTextIsAnError) {
  TrustHome home;
  std::filesystem::create_directories(cfg::test::config_dir(home.path()));
  // Written by hand because put_trust_fields can store nothing but text. A value of the wrong type
  // is reported as an error, not revoked like unreadable text.
  zvk_testing::write_file(home.config2_path(), "trusted_devices_v2 = 5\n");
  auto g = read_trusted_device_grants();
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text(), "Invalid trusted-device grants field");
}

std::string legacy_entry(const std::string& hwid, std::int64_t time, std::optional<std::int64_t> expires,
                         const std::string& id) {
  // The hwid is spliced in as raw JSON, so "[]" gives an empty one. The member extra is unknown to
  // the reader and must be skipped.
  std::string e = R"({"hwid":)" + hwid + R"(,"time":)" + std::to_string(time);
  if (expires) e += R"(,"expires_at":)" + std::to_string(*expires);
  return e + R"(,"id":")" + id + R"(","name":"n","platform":"p","extra":[1]})";
}

TEST(StoredGrants, LegacyListMigratesValidEntriesOnce) {
  TrustHome home;
  // One day either side of the 90-day legacy lifetime: an entry from t89 without an expiry runs
  // until kNow + 1 day, one from t91 ended at kNow - 1 day.
  const std::int64_t t89 = kNow - 89 * kMsPerDay;
  const std::int64_t t91 = kNow - 91 * kMsPerDay;
  // Five entries, two survivors: the repeated "young" has the same verifier as the first, "old" is
  // past its lifetime, and "no-hwid" has no verifier because its hwid is empty.
  std::string list = "[" + legacy_entry("[1,2]", t89, std::nullopt, "young") + "," +
                     legacy_entry("[1,2]", t89, std::nullopt, "young") + "," +
                     legacy_entry("[3]", t91, std::nullopt, "old") + "," + legacy_entry("[]", t89, 0, "no-hwid") + "," +
                     legacy_entry("[4]", kNow - 5, 0, "forever") + "]";
  put_trust_fields(seal_text(list), std::nullopt);
  auto g = read_trusted_device_grants();
  ASSERT_TRUE(g) << g.error().full_text();
  auto scope = trusted_device_auth_scope();
  ASSERT_TRUE(scope);
  EXPECT_EQ(g->scope, scope->digest);
  ASSERT_EQ(g->records.size(), 2u);
  EXPECT_EQ(g->records[0].info.id, "young");
  // An absent legacy expiry becomes grant time plus 90 days. This is earlier than the cap of kNow
  // + 90 days, so the cap leaves it alone.
  EXPECT_EQ(g->records[0].info.expires_at, t89 + 7'776'000'000);
  EXPECT_EQ(g->records[0].verifier, *legacy_verifier_digest({1, 2}, "young", "n", "p"));
  EXPECT_TRUE(g->records[0].legacy);
  EXPECT_FALSE(g->records[0].origin);
  // Capped by the 90-day period of the scope.
  EXPECT_EQ(g->records[1].info.id, "forever");
  EXPECT_EQ(g->records[1].info.expires_at, kNow + 90 * kMsPerDay);

  auto t = file_trust();
  EXPECT_EQ(t.legacy, "");
  EXPECT_EQ(file_grants(), *g);
}

TEST(StoredGrants, LegacyListBesideASetOfAnotherScopeIsDroppedUnmigrated) {
  TrustHome home;
  Grants g;
  g.scope = filled(9);
  g.generation = filled(4);
  g.records = {record(1, kNow - 10, 0)};
  store(g);
  // Has to come after store, which empties the legacy field. The sealed grants are put back
  // unchanged, and the legacy entry is valid in itself, so the differing scope is what keeps it
  // out.
  put_trust_fields(seal_text("[" + legacy_entry("[5]", kNow - 1, 0, "x") + "]"), *file_trust().grants->as_string());
  auto back = read_trusted_device_grants();
  ASSERT_TRUE(back) << back.error().full_text();
  // Reading a set bound to another scope is no error here; grants_for_current_scope is the one
  // that refuses it.
  EXPECT_EQ(*back, g);
  EXPECT_EQ(file_trust().legacy, "");
  EXPECT_EQ(file_grants(), g);
}

TEST(StoredGrants, UnreadableLegacyListIsAnErrorAndWritesNothing) {
  struct Case {
    const char* name;
    std::string legacy;
    std::string error;
  };
  const Case cases[] = {
      {"not sealed", "plain legacy text", "Could not decrypt legacy trusted devices"},
      {"sealed but not a list", seal_text(R"({"hwid":[1]})"), "Invalid legacy trusted devices"},
      {"entry without platform", seal_text(R"([{"hwid":[1],"time":1,"id":"a","name":"b"}])"),
       "Invalid legacy trusted devices"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, so no case starts from fields left by the one before.
    TrustHome home;
    put_trust_fields(c.legacy, std::nullopt);
    const std::string before = read_file(home.config2_path());
    auto g = read_trusted_device_grants();
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().text(), c.error);
    // Compares the whole file: unlike unreadable grants, an unreadable legacy list is left in
    // place and not cleared.
    EXPECT_EQ(read_file(home.config2_path()), before);
  }
}

TEST(StoredGrants, GrantsForCurrentScope) {
  TrustHome home;
  // Nothing stored: a fresh set bound to the digest is stored.
  auto fresh = grants_for_current_scope(filled(6));
  ASSERT_TRUE(fresh) << fresh.error().full_text();
  EXPECT_EQ(fresh->scope, filled(6));
  EXPECT_TRUE(fresh->records.empty());
  EXPECT_EQ(file_grants(), *fresh);

  // Bound elsewhere: refused, nothing changed.
  const std::string before = read_file(home.config2_path());
  auto other = grants_for_current_scope(filled(7));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "Trusted-device grants are out of sync; restart the host to synchronize");
  EXPECT_EQ(read_file(home.config2_path()), before);

  // A set without a scope is out of sync too.
  Grants unbound;
  // Replaces the bound set with a default one whose scope is absent. Absent must not be taken as
  // matching, or an unbound set would be accepted for whatever digest is asked.
  store(unbound);
  EXPECT_FALSE(grants_for_current_scope(filled(6)));

  // Pruning is stored when it removed something.
  Grants g = *fresh;
  // The first record expired a millisecond ago and goes, the second never expires and stays. The
  // file must then hold the pruned set, not the one stored here.
  g.records = {record(1, kNow - 10, kNow - 1), record(2, kNow - 10, 0)};
  store(g);
  auto pruned = grants_for_current_scope(filled(6));
  ASSERT_TRUE(pruned);
  ASSERT_EQ(pruned->records.size(), 1u);
  EXPECT_EQ(file_grants(), *pruned);
}

}  // namespace
}  // namespace vodozarezuv::trusted_devices
