/*
 * Keeps the trusted-device grants as one encrypted JSON text in the configuration, together with
 * the clock, lock and record rules they depend on. A read decodes, decrypts and parses the text,
 * then folds in the older device list if one is still stored; a write runs the same steps
 * backwards and empties that list. Reading can therefore write, both when it migrates and when it
 * revokes a text it cannot open. The read and write functions do not take the storage lock
 * themselves, so a caller has to hold it across its whole read, change and write.
 */
#include "src/trusted_devices/storage.h"

#include <sodium.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <set>

#include "libs/zvk_common/src/config/records.h"
#include "libs/zvk_common/src/config/replace/replace.h"
#include "libs/zvk_common/src/json/reader.h"
#include "libs/zvk_common/src/json/writer.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/log/throttle.h"
#include "libs/zvk_common/src/password_security/secrets.h"
#include "src/trusted_devices/authority.h"

namespace vodozarezuv::trusted_devices {

namespace cfg = zvk_common::config;
namespace json = zvk_common::json;
namespace zlog = zvk_common::log;
namespace sec = zvk_common::password_security;

constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max();

// ---------------------------------------------------------------------------
// Lock and clock.

TrustedDeviceStorageLock& TRUSTED_DEVICE_STORAGE_LOCK() {
  // Allocated once and not destroyed, so the lock stays usable while other static objects are torn
  // down at exit.
  static TrustedDeviceStorageLock& lock = *new TrustedDeviceStorageLock(kStorageLockPoisoned);
  return lock;
}

// The guard is moved out to the caller, who holds the lock for as long as the guard lives; a
// poisoned lock gives an error instead.
TrustResult<TrustedDeviceStorageGuard> lock_trusted_device_storage() {
  auto hold = TRUSTED_DEVICE_STORAGE_LOCK().try_hold();
  if (!hold) return trust_fail(kStorageLockPoisoned);
  return std::move(*hold);
}

namespace {

// Null selects the real clock. Atomic, because the clock may be replaced while another thread
// reads it.
std::atomic<WallClock> g_clock{nullptr};

// Milliseconds since the Unix epoch: 5 s and 250,000,000 ns give 5250. A clock set before 1970
// counts as 0.
std::int64_t real_time_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// A sum overflows only when both operands have the same sign, so the sign of b tells which end to
// clamp to.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMaxMs : std::numeric_limits<std::int64_t>::min();
  return out;
}

Digest sha256(std::string_view bytes) {
  Digest d;
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return d;
}

Digest sha256(const Digest& bytes) {
  Digest d;
  crypto_hash_sha256(d.data(), bytes.data(), bytes.size());
  return d;
}

}  // namespace

std::int64_t current_time_ms() {
  if (WallClock c = g_clock.load()) return c();
  return real_time_ms();
}

void set_wall_clock(WallClock clock) { g_clock.store(clock); }

// ---------------------------------------------------------------------------
// Records.

Digest record_id(const Record& record) { return sha256(record.origin ? *record.origin : record.verifier); }

// An expiry of 0 means no end, while a missing expiry makes the record invalid. The start is
// inclusive and the end exclusive: time 100 with expiry 200 is valid at 100 and 199 but not at 99
// or 200.
bool record_valid_at(const Record& record, std::int64_t now) {
  const auto& e = record.info.expires_at;
  return record.info.time <= now && e && (*e == 0 || now < *e);
}

// Pairs the index of a valid record in the given vector with its id; of several valid records with
// one id, the first is kept. The indexes hold until the vector is changed, for instance by
// prune_grant_records, which sorts it.
std::vector<std::pair<std::size_t, Digest>> valid_record_ids(const std::vector<Record>& records, std::int64_t now) {
  std::vector<std::pair<std::size_t, Digest>> out;
  // Record ids are no secret (the device list shows them), so repeats are
  // found in a set rather than by a constant-time comparison with every id
  // yielded so far.
  std::set<Digest> yielded;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!record_valid_at(records[i], now)) continue;
    Digest id = record_id(records[i]);
    if (yielded.insert(id).second) out.emplace_back(i, id);
  }
  return out;
}

std::optional<Digest> legacy_verifier_digest(const Bytes& hwid, std::string_view id, std::string_view name,
                                             std::string_view platform) {
  // The digest covers a compact JSON text, so spacing and order are part of the result: hwid {1,
  // 2}, id a, name b and platform c give [[1,2],"a","b","c"]. An empty hwid gives no digest, and
  // migrate_legacy skips that device.
  if (hwid.empty()) return std::nullopt;
  std::string text = "[[";
  for (std::size_t i = 0; i < hwid.size(); ++i) {
    if (i) text += ',';
    json::append_u64(text, hwid[i]);
  }
  text += "],";
  json::append_string(text, id);
  text += ',';
  json::append_string(text, name);
  text += ',';
  json::append_string(text, platform);
  text += ']';
  Digest d = sha256(text);
  sodium_memzero(text.data(), text.size());
  return d;
}

// Drops invalid records, sorts the rest by time and then trims the non-legacy ones to
// kMaxGrantRecords. Legacy records neither count towards that limit nor are trimmed by it. The
// result reports removals, not a mere change of order.
bool prune_grant_records(Grants& grants, std::int64_t now) {
  const std::size_t before = grants.records.size();
  auto& rs = grants.records;
  std::erase_if(rs, [&](const Record& r) { return !record_valid_at(r, now); });
  // Sorting must come before trimming, which takes records from the front and so removes the
  // oldest. With two non-legacy records over the limit, the two with the earliest times go.
  std::stable_sort(rs.begin(), rs.end(), [](const Record& a, const Record& b) { return a.info.time < b.info.time; });
  std::size_t non_legacy = std::count_if(rs.begin(), rs.end(), [](const Record& r) { return !r.legacy; });
  if (non_legacy > kMaxGrantRecords) {
    std::size_t drop = non_legacy - kMaxGrantRecords;
    std::erase_if(rs, [&](const Record& r) {
      if (r.legacy || drop == 0) return false;
      --drop;
      return true;
    });
  }
  return rs.size() != before;
}

// A period shortens expiries but does not extend them; 0 days turns finite expiries into permanent
// ones. Records without an expiry stay as they are. With now 1000 and 7 days the cap is
// 604,801,000: an expiry of 0 becomes the cap, and one of 5000 stays.
bool expiry_cap(Grants& grants, std::uint32_t days, std::int64_t now) {
  bool changed = false;
  if (days > 0) {
    std::int64_t span;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(days), kMsPerDay, &span)) span = kMaxMs;
    const std::int64_t cap = saturating_add(now, span);
    for (auto& r : grants.records) {
      auto& e = r.info.expires_at;
      if (e && (*e == 0 || *e >= cap) && *e != cap) {
        e = cap;
        changed = true;
      }
    }
  } else {
    for (auto& r : grants.records) {
      auto& e = r.info.expires_at;
      if (e && *e != 0) {
        e = 0;
        changed = true;
      }
    }
  }
  return changed;
}

TrustResult<void> reset_grants(Grants& grants, const std::optional<Digest>& scope) {
  // sodium_init returns 1 when the library is already set up, so only a negative value is a
  // failure. It comes before any change, which leaves the grants intact on error.
  if (sodium_init() < 0) return trust_fail("Could not initialize secure random generation");
  randombytes_buf(grants.generation.data(), grants.generation.size());
  grants.records.clear();
  grants.scope = scope;
  return {};
}

// ---------------------------------------------------------------------------
// JSON writing.

namespace {

void append_digest(std::string& out, const Digest& d) {
  out += '[';
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i) out += ',';
    json::append_u64(out, d[i]);
  }
  out += ']';
}

void append_device_info(std::string& out, const DeviceInfo& info) {
  out += "{\"time\":";
  json::append_i64(out, info.time);
  out += ",\"expires_at\":";
  // Null and 0 must stay distinct here: null is a missing expiry, which is invalid, and 0 is a
  // permanent one.
  if (info.expires_at)
    json::append_i64(out, *info.expires_at);
  else
    json::append_null(out);
  out += ",\"id\":";
  json::append_string(out, info.id);
  out += ",\"name\":";
  json::append_string(out, info.name);
  out += ",\"platform\":";
  json::append_string(out, info.platform);
  out += '}';
}

void append_record(std::string& out, const Record& r) {
  out += "{\"verifier\":";
  append_digest(out, r.verifier);
  out += ",\"info\":";
  append_device_info(out, r.info);
  out += ",\"legacy\":";
  json::append_bool(out, r.legacy);
  if (r.origin) {
    out += ",\"origin\":";
    append_digest(out, *r.origin);
  }
  out += '}';
}

}  // namespace

std::string write_grants_json(const Grants& grants) {
  std::string out = "{\"scope\":";
  if (grants.scope)
    append_digest(out, *grants.scope);
  else
    json::append_null(out);
  out += ",\"generation\":";
  append_digest(out, grants.generation);
  out += ",\"records\":[";
  for (std::size_t i = 0; i < grants.records.size(); ++i) {
    if (i) out += ',';
    append_record(out, grants.records[i]);
  }
  out += "]}";
  return out;
}

// ---------------------------------------------------------------------------
// JSON reading: members in any order, unknown members skipped, a known member
// given twice refused, the array form accepted, integers only, nesting no
// deeper than 128 levels (skipped values included).

namespace {

// A budget of N lets containers nest N-1 deep.
constexpr json::ReaderOptions kGrantReaderOptions{129, json::RepeatedMembers::Keep, true};

// Each reader returns false on any fault; the reason is never shown.
using R = json::Reader;

bool skip(R& r) { return r.read_value().has_value(); }

bool read_digest(R& r, Digest& out) {
  if (!r.begin_array()) return false;
  bool first = true;
  std::size_t n = 0;
  while (true) {
    auto more = r.next_element(first);
    if (!more) return false;
    if (!*more) break;
    // Checked before the store, so an overlong array is refused without writing past the digest; a
    // short one is refused by the final count.
    if (n == out.size()) return false;
    auto v = r.read_integer<std::uint8_t>("u8");
    if (!v) return false;
    out[n++] = *v;
  }
  return n == out.size();
}

bool read_bytes(R& r, Bytes& out) {
  if (!r.begin_array()) return false;
  bool first = true;
  while (true) {
    auto more = r.next_element(first);
    if (!more) return false;
    if (!*more) return true;
    auto v = r.read_integer<std::uint8_t>("u8");
    if (!v) return false;
    out.push_back(*v);
  }
}

bool read_optional_digest(R& r, std::optional<Digest>& out) {
  if (r.peek() == 'n') {
    out.reset();
    return r.read_null().has_value();
  }
  Digest d;
  if (!read_digest(r, d)) return false;
  out = d;
  return true;
}

bool read_i64(R& r, std::int64_t& out) {
  auto v = r.read_integer<std::int64_t>("i64");
  if (!v) return false;
  out = *v;
  return true;
}

bool read_optional_i64(R& r, std::optional<std::int64_t>& out) {
  if (r.peek() == 'n') {
    out.reset();
    return r.read_null().has_value();
  }
  std::int64_t v;
  if (!read_i64(r, v)) return false;
  out = v;
  return true;
}

bool read_text(R& r, std::string& out) {
  auto s = r.read_string();
  if (!s) return false;
  out.assign(*s);
  return true;
}

bool read_bool(R& r, bool& out) {
  auto b = r.read_bool();
  if (!b) return false;
  out = *b;
  return true;
}

// One object of known members: `member` reads the value of a known name and
// returns false on a fault; names it does not know (it returns nullopt) are
// skipped. Each known name may appear once.
template <std::size_t N, class F>
bool read_members(R& r, const std::array<std::string_view, N>& names, std::array<bool, N>& seen, F&& member) {
  if (!r.begin_object()) return false;
  bool first = true;
  while (true) {
    auto key = r.next_key(first);
    if (!key) return false;
    if (!*key) return true;
    auto it = std::find(names.begin(), names.end(), **key);
    if (it == names.end()) {
      if (!skip(r)) return false;
      continue;
    }
    std::size_t i = static_cast<std::size_t>(it - names.begin());
    // The reader is set to keep repeated members, so this is where a second copy of a known name
    // is refused.
    if (seen[i]) return false;
    seen[i] = true;
    if (!member(i)) return false;
  }
}

// The array form: the values in member order; `required` of them must be
// there, the rest may be left off the end, no more than N may be given.
template <std::size_t N, class F>
bool read_elements(R& r, std::size_t required, std::array<bool, N>& seen, F&& member) {
  if (!r.begin_array()) return false;
  bool first = true;
  std::size_t n = 0;
  while (true) {
    auto more = r.next_element(first);
    if (!more) return false;
    if (!*more) break;
    if (n == N) return false;
    seen[n] = true;
    if (!member(n)) return false;
    ++n;
  }
  return n >= required;
}

template <std::size_t N, class F>
bool read_struct(R& r, const std::array<std::string_view, N>& names, std::size_t array_required,
                 std::array<bool, N>& seen, F&& member) {
  // Anything other than an array goes to read_members, whose begin_object refuses what is not an
  // object. In the object form the caller must check seen for required members.
  if (r.peek() == '[') return read_elements(r, array_required, seen, member);
  return read_members(r, names, seen, member);
}

// The position of a name is both its case in read_info and its place in the array form, so names
// and cases must be moved together.
constexpr std::array<std::string_view, 5> kInfoNames = {"time", "expires_at", "id", "name", "platform"};

bool read_info(R& r, DeviceInfo& info) {
  std::array<bool, 5> seen{};
  bool ok = read_struct(r, kInfoNames, 5, seen, [&](std::size_t i) {
    switch (i) {
      case 0:
        return read_i64(r, info.time);
      case 1:
        return read_optional_i64(r, info.expires_at);
      case 2:
        return read_text(r, info.id);
      case 3:
        return read_text(r, info.name);
      default:
        return read_text(r, info.platform);
    }
  });
  // An object may omit expires_at, which then stays empty; the array form needs all five values.
  return ok && seen[0] && seen[2] && seen[3] && seen[4];
}

constexpr std::array<std::string_view, 4> kRecordNames = {"verifier", "info", "legacy", "origin"};

bool read_record(R& r, Record& rec) {
  std::array<bool, 4> seen{};
  // The array form may stop after verifier and info; legacy and origin then keep the defaults of
  // Record.
  bool ok = read_struct(r, kRecordNames, 2, seen, [&](std::size_t i) {
    switch (i) {
      case 0:
        return read_digest(r, rec.verifier);
      case 1:
        return read_info(r, rec.info);
      case 2:
        return read_bool(r, rec.legacy);
      default:
        return read_optional_digest(r, rec.origin);
    }
  });
  return ok && seen[0] && seen[1];
}

bool read_records(R& r, std::vector<Record>& out) {
  if (!r.begin_array()) return false;
  bool first = true;
  while (true) {
    auto more = r.next_element(first);
    if (!more) return false;
    if (!*more) return true;
    if (!read_record(r, out.emplace_back())) return false;
  }
}

constexpr std::array<std::string_view, 3> kGrantsNames = {"scope", "generation", "records"};

bool read_grants(R& r, Grants& g) {
  std::array<bool, 3> seen{};
  bool ok = read_struct(r, kGrantsNames, 3, seen, [&](std::size_t i) {
    switch (i) {
      case 0:
        return read_optional_digest(r, g.scope);
      case 1:
        return read_digest(r, g.generation);
      default:
        return read_records(r, g.records);
    }
  });
  // A missing scope in the object form reads like null, meaning a set bound to no scope.
  return ok && seen[1] && seen[2];
}

constexpr std::array<std::string_view, 6> kLegacyNames = {"hwid", "time", "expires_at", "id", "name", "platform"};

bool read_legacy_device(R& r, LegacyDevice& d) {
  std::array<bool, 6> seen{};
  bool ok = read_members(r, kLegacyNames, seen, [&](std::size_t i) {
    switch (i) {
      case 0:
        return read_bytes(r, d.hwid);
      case 1:
        return read_i64(r, d.info.time);
      case 2:
        return read_optional_i64(r, d.info.expires_at);
      case 3:
        return read_text(r, d.info.id);
      case 4:
        return read_text(r, d.info.name);
      default:
        return read_text(r, d.info.platform);
    }
  });
  // expires_at may be missing; migrate_legacy then derives an expiry from time.
  return ok && seen[0] && seen[1] && seen[3] && seen[4] && seen[5];
}

template <class T, class F>
std::optional<T> read_whole(std::string_view text, F&& read) {
  R r(text, kGrantReaderOptions);
  T out{};
  // finish rejects text left after the value, so the result is a complete parse or nothing.
  if (!read(r, out) || !r.finish()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Grants> read_grants_json(std::string_view text) { return read_whole<Grants>(text, read_grants); }
std::optional<Record> read_record_json(std::string_view text) { return read_whole<Record>(text, read_record); }
std::optional<DeviceInfo> read_device_info_json(std::string_view text) {
  return read_whole<DeviceInfo>(text, read_info);
}

std::optional<std::vector<LegacyDevice>> read_legacy_devices_json(std::string_view text) {
  return read_whole<std::vector<LegacyDevice>>(text, [](R& r, std::vector<LegacyDevice>& out) {
    if (!r.begin_array()) return false;
    bool first = true;
    while (true) {
      auto more = r.next_element(first);
      if (!more) return false;
      if (!*more) return true;
      // One malformed device fails the whole list.
      if (!read_legacy_device(r, out.emplace_back())) return false;
    }
  });
}

// ---------------------------------------------------------------------------
// Stored grants.

namespace {

constexpr const char* kInvalidEncrypted = "Invalid encrypted trusted-device grants";

// The grant set of a stored text, or the revoking error's text.
std::expected<Grants, const char*> open_grant_text(const std::string& text) {
  if (text.size() == 1 || !text.starts_with("00")) return std::unexpected(kInvalidEncrypted);
  // The two-character prefix that write_trusted_device_grants puts in front is cut off before
  // decoding.
  auto sealed = sec::base64_decode(std::string_view(text).substr(2));
  if (!sealed) return std::unexpected(kInvalidEncrypted);
  auto plain = sec::stored_secret_cipher(*sealed, false);
  if (!plain) return std::unexpected("Could not decrypt trusted-device grants");
  std::string_view view(reinterpret_cast<const char*>(plain->data()), plain->size());
  // view points into plain, so parsing has to finish before the wipe; the parsed grants own their
  // text.
  auto grants = read_grants_json(view);
  sodium_memzero(plain->data(), plain->size());
  if (!grants) return std::unexpected("Invalid trusted-device grants");
  return std::move(*grants);
}

TrustResult<void> write_fields(std::string legacy, std::optional<std::string> grants) {
  cfg::Config2 record;
  record.trusted_devices = std::move(legacy);
  // Both fields travel in one record, so the new grants and the emptied legacy list are handed
  // over in a single write.
  if (grants) record.trusted_devices_v2 = cfg::TomlValue{std::move(*grants)};
  if (auto w = cfg::write_trust_fields(record); !w) return trust_fail(w.error());
  return {};
}

TrustResult<Grants> revoke_unreadable(const char* reason) {
  static zlog::LogThrottle site{std::chrono::seconds(30)};
  if (auto [emit, count] = site.tick(); emit)
    LOG_WARN("vodozarezuv::trusted_devices::storage", "{}",
             zlog::with_count(std::string("Revoking unreadable trusted-device grants: ") + reason, count));
  // Clears the legacy list too, so it is not migrated on a later read. The caller receives success
  // with an empty, unscoped set unless the clearing itself fails.
  if (auto w = write_fields("", std::nullopt); !w) return std::unexpected(w.error());
  return Grants{};
}

// Adds still valid legacy devices to the grants and stores the result. An error before the final
// write leaves the stored texts untouched, so the next read tries again.
TrustResult<void> migrate_legacy(Grants& grants, bool grant_text_empty, const std::string& legacy_text) {
  auto scope = trusted_device_auth_scope();
  if (!scope) return std::unexpected(scope.error());
  bool migrate = true;
  if (grant_text_empty) {
    if (auto r = reset_grants(grants, scope->digest); !r) return r;
  } else if (!grants.scope || !digests_equal(*grants.scope, scope->digest)) {
    migrate = false;  // bound elsewhere: the legacy list is dropped unmigrated
  }
  if (migrate) {
    auto opened = sec::unseal_versioned_secret(legacy_text, "00");
    if (!opened.was_sealed) return trust_fail("Could not decrypt legacy trusted devices");
    auto devices = read_legacy_devices_json(opened.text);
    sodium_memzero(opened.text.data(), opened.text.size());
    if (!devices) return trust_fail("Invalid legacy trusted devices");
    const std::int64_t now = current_time_ms();
    for (const auto& d : *devices) {
      auto verifier = legacy_verifier_digest(d.hwid, d.info.id, d.info.name, d.info.platform);
      if (!verifier) continue;
      // A legacy expiry of 0 stays permanent; a missing one becomes time plus kLegacyLifetimeMs,
      // since a record without an expiry would be invalid.
      std::int64_t expiry = d.info.expires_at ? *d.info.expires_at : saturating_add(d.info.time, kLegacyLifetimeMs);
      if (!(d.info.time <= now && (expiry == 0 || now < expiry))) continue;
      // Built the way record_id does it, so a record that names this verifier as its origin also
      // counts as known and the device is not added again. Records added earlier in this loop are
      // seen as well.
      const Digest id = sha256(*verifier);
      bool known = std::any_of(grants.records.begin(), grants.records.end(),
                               [&](const Record& r) { return digests_equal(record_id(r), id); });
      if (known) continue;
      Record rec;
      rec.verifier = *verifier;
      rec.info = d.info;
      rec.info.expires_at = expiry;
      rec.legacy = true;
      grants.records.push_back(std::move(rec));
    }
    // Runs after the loop so that old and migrated records share one order, one limit and one
    // period cap.
    prune_grant_records(grants, now);
    expiry_cap(grants, scope->expiration_days, now);
  }
  // Runs even when nothing was migrated, because this write empties the legacy field and so ends
  // the migration.
  return write_trusted_device_grants(grants);
}

}  // namespace

TrustResult<Grants> read_trusted_device_grants() {
  auto stored = cfg::read_stored_trust_grants();
  if (!stored) return trust_fail(stored.error());
  Grants grants;
  if (!stored->grants.empty()) {
    auto opened = open_grant_text(stored->grants);
    if (!opened) return revoke_unreadable(opened.error());
    grants = std::move(*opened);
  }
  if (stored->legacy.empty()) return grants;
  if (auto m = migrate_legacy(grants, stored->grants.empty(), stored->legacy); !m) return std::unexpected(m.error());
  return grants;
}

TrustResult<void> write_trusted_device_grants(const Grants& grants) {
  std::string text = write_grants_json(grants);
  auto sealed = sec::stored_secret_cipher(cfg::Bytes(text.begin(), text.end()), true);
  // Wiped before the result is checked, so this buffer is cleared on the failure path too.
  sodium_memzero(text.data(), text.size());
  if (!sealed) return trust_fail("Could not encrypt trusted-device grants");
  return write_fields("", "00" + sec::base64_encode(*sealed));
}

// A legacy list that still waits for migration counts as stored, so a scope change revokes it as
// well.
TrustResult<bool> grants_stored() {
  auto present = cfg::stored_trust_grants_present();
  if (!present) return trust_fail(present.error());
  if (*present) return true;
  auto stored = cfg::read_stored_trust_grants();
  if (!stored) return trust_fail(stored.error());
  return !stored->legacy.empty();
}

TrustResult<Grants> grants_for_current_scope(const Digest& digest) {
  auto grants = read_trusted_device_grants();
  if (!grants) return grants;
  // Asked after the read, because reading may just have migrated the legacy list or revoked an
  // unreadable text.
  auto stored = grants_stored();
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) {
    if (auto r = reset_grants(*grants, digest); !r) return std::unexpected(r.error());
    if (auto w = write_trusted_device_grants(*grants); !w) return std::unexpected(w.error());
  } else if (!grants->scope || !digests_equal(*grants->scope, digest)) {
    // The mismatched set is left in storage as it is; store_scope_change is one path that replaces
    // and rebinds it.
    return trust_fail("Trusted-device grants are out of sync; restart the host to synchronize");
  }
  // Stored again just when a record was dropped, so an unchanged set costs no write.
  if (prune_grant_records(*grants, current_time_ms())) {
    if (auto w = write_trusted_device_grants(*grants); !w) return std::unexpected(w.error());
  }
  return grants;
}

}  // namespace vodozarezuv::trusted_devices
