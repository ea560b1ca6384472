/*
 * Answers the list, clear, remove and renew commands against the stored grants.
 * manage_trusted_devices takes the storage lock and passes the command to one handler, which
 * finishes while the lock is held. List and Renew work out the current authentication scope and
 * ask for the grants under its digest, Remove edits the set as stored, and Clear replaces it. A
 * failed step ends the command with its error, except that Clear carries on without a scope when
 * the settings cannot be read.
 */
#include "src/trusted_devices/management.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "libs/zvk_common/src/json/writer.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/log/throttle.h"
#include "src/trusted_devices/authority.h"

namespace vodozarezuv::trusted_devices {

namespace ipc = zvk_common::ipc_data;
namespace json = zvk_common::json;
namespace zlog = zvk_common::log;

namespace {

TrustedDeviceReply done() { return TrustedDeviceReply{ipc::trusted_device::Done{}}; }

TrustedDeviceReply devices(std::string text) {
  return TrustedDeviceReply{ipc::trusted_device::Devices{std::move(text)}};
}

// An empty selection matches nothing, which makes a Remove without ids a successful no-op.
bool id_listed(const std::vector<ipc::RecordId>& ids, const Digest& id) {
  return std::any_of(ids.begin(), ids.end(), [&](const ipc::RecordId& x) { return digests_equal(x, id); });
}

// With nothing stored the answer is an empty list and the scope is not computed, so unreadable
// settings do not matter then. The time of 0 has no effect because there are no records to test
// against it.
TrustResult<TrustedDeviceReply> list_devices() {
  auto stored = grants_stored();
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return devices(device_list_json(Grants{}, 0));
  auto scope = trusted_device_auth_scope();
  if (!scope) return std::unexpected(scope.error());
  // Listing can also write: expired grants are pruned from storage and an unreadable set is
  // replaced, so even List needs the lock.
  auto grants = grants_for_current_scope(scope->digest);
  if (!grants) return std::unexpected(grants.error());
  return devices(device_list_json(*grants, current_time_ms()));
}

TrustResult<TrustedDeviceReply> clear_devices() {
  auto stored = grants_stored();
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return done();
  // Stays empty when the scope cannot be computed, and the new set is then bound to none.
  std::optional<Digest> digest;
  if (auto scope = trusted_device_auth_scope()) {
    digest = scope->digest;
  } else {
    // Clearing must work even when the settings cannot be read: the set is
    // then bound to no scope, and a later List reports it out of sync.
    static zlog::LogThrottle site{std::chrono::seconds(30)};
    if (auto [emit, count] = site.tick(); emit)
      LOG_WARN("vodozarezuv::trusted_devices", "{}",
               zlog::with_count("Cannot read trusted-device authentication settings; revoking grants without an "
                                "authentication scope: " +
                                    scope.error().full_text(),
                                count));
  }
  // Starts from an empty set, so no old record can carry over. The reset also gives the set a new
  // generation, even when the scope is unchanged.
  Grants grants;
  if (auto r = reset_grants(grants, digest); !r) return std::unexpected(r.error());
  if (auto w = write_trusted_device_grants(grants); !w) return std::unexpected(w.error());
  return done();
}

// Does not compare scopes, so grants that List reports as out of sync can still be removed.
// Unknown ids are ignored, and several records with the same id all go together.
TrustResult<TrustedDeviceReply> remove_devices(const std::vector<ipc::RecordId>& ids) {
  auto grants = read_trusted_device_grants();
  if (!grants) return std::unexpected(grants.error());
  const std::size_t removed =
      std::erase_if(grants->records, [&](const Record& r) { return id_listed(ids, record_id(r)); });
  if (removed > 0) {
    if (auto w = write_trusted_device_grants(*grants); !w) return std::unexpected(w.error());
  }
  return done();
}

// All or nothing: every id is checked before any record changes, so one stale id leaves the whole
// selection as it was.
TrustResult<TrustedDeviceReply> renew_devices(const std::vector<ipc::RecordId>& ids) {
  auto scope = trusted_device_auth_scope();
  if (!scope) return std::unexpected(scope.error());
  // The settings are checked before the grants are looked up. A change to the switch or second
  // factor also changes the digest, so the other order would report out of sync instead of this
  // reason.
  if (!scope->enabled || scope->two_factor.empty())
    return trust_fail("Trusted devices require two-factor authentication to be enabled");
  // Without this check a period of 0 would give an expiry equal to now, the opposite of never
  // expiring.
  if (scope->expiration_days == 0) return trust_fail("Trusted devices are configured to never expire");
  auto grants = grants_for_current_scope(scope->digest);
  if (!grants) return std::unexpected(grants.error());

  const std::int64_t now = current_time_ms();
  const auto valid = valid_record_ids(grants->records, now);
  for (const auto& id : ids) {
    bool ok = std::any_of(valid.begin(), valid.end(), [&](const auto& v) { return digests_equal(v.second, id); });
    if (!ok) return trust_fail("Trusted device expired or was revoked; refresh the list");
  }
  std::int64_t expiry;
  // The new expiry counts from now and not from the old one: with a period of 7 it is now + 7 *
  // kMsPerDay. A sum too large for 64 bits becomes the largest value instead of wrapping into the
  // past.
  if (__builtin_add_overflow(now, static_cast<std::int64_t>(scope->expiration_days) * kMsPerDay, &expiry))
    expiry = std::numeric_limits<std::int64_t>::max();
  // Records sharing a selected id all get the new expiry, and a grant that had no end gets one
  // too.
  for (auto& r : grants->records)
    if (id_listed(ids, record_id(r))) r.info.expires_at = expiry;
  if (auto w = write_trusted_device_grants(*grants); !w) return std::unexpected(w.error());
  return done();
}

}  // namespace

// valid_record_ids supplies positions in grants.records with their ids, leaving out expired, not
// yet valid and repeated grants. The text is written by hand, so the order of the steps below is
// the key order of the output.
std::string device_list_json(const Grants& grants, std::int64_t now) {
  std::string out = "{\"devices\":[";
  bool first = true;
  for (const auto& [index, id] : valid_record_ids(grants.records, now)) {
    const DeviceInfo& info = grants.records[index].info;
    if (!first) out += ',';
    first = false;
    out += "{\"expires_at\":";
    // An unset expiry is written as null, while a stored 0 stays the number 0.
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
    // The id goes out as an array of 32 byte values, the same id that Remove and Renew compare a
    // selection with.
    out += ",\"record_id\":[";
    for (std::size_t i = 0; i < id.size(); ++i) {
      if (i) out += ',';
      json::append_u64(out, id[i]);
    }
    out += "],\"time\":";
    json::append_i64(out, info.time);
    out += '}';
  }
  out += "]}";
  return out;
}

// An empty Renew is refused before the lock is taken, so it gets this answer even while the lock
// is poisoned.
TrustResult<TrustedDeviceReply> manage_trusted_devices(const TrustedDeviceCommand& command) {
  if (const auto* r = std::get_if<ipc::trusted_device::Renew>(&command.value); r && r->ids.empty())
    return trust_fail("Select at least one trusted device");
  // The guard lives until the handler has returned, which keeps another holder from changing the
  // grants between its read and its write.
  auto guard = lock_trusted_device_storage();
  if (!guard) return std::unexpected(guard.error());
  return std::visit(
      [](const auto& c) -> TrustResult<TrustedDeviceReply> {
        using C = std::decay_t<decltype(c)>;
        // The last branch takes whatever type is left, so a new command needs its own branch ahead
        // of it.
        if constexpr (std::is_same_v<C, ipc::trusted_device::List>)
          return list_devices();
        else if constexpr (std::is_same_v<C, ipc::trusted_device::Clear>)
          return clear_devices();
        else if constexpr (std::is_same_v<C, ipc::trusted_device::Remove>)
          return remove_devices(c.ids);
        else
          return renew_devices(c.ids);
      },
      command.value);
}

}  // namespace vodozarezuv::trusted_devices
