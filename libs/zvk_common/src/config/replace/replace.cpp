/*
 * Takes a whole configuration record from the caller, swaps it into the process-wide copy and
 * stores it, and moves two trust fields between that copy and the Config2 file. Equality decides
 * whether a replacement does anything, and a changed main record may empty the cached key pair
 * afterwards. The trust functions load the file for their answers instead of using memory, because
 * the shared record can hold other trust values than the file.
 */
#include "libs/zvk_common/src/config/replace/replace.h"

#include <sodium.h>

#include <optional>
#include <utility>

#include "libs/zvk_common/src/config/identity.h"
#include "libs/zvk_common/src/config/store.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "libs/zvk_common/src/log/log.h"

namespace zvk_common::config {

namespace {

constexpr const char* kTarget = "zvk_common::config";
constexpr const char* kInvalidGrantsField = "Invalid trusted-device grants field";

}  // namespace

Config config_snapshot() { return SHARED_CONFIG().copy(); }

bool replace_config(Config record) {
  KeyPair new_pair;
  bool changed = SHARED_CONFIG().write([&](Config& shared) {
    // A record that a failed store left only in memory is stored again.
    if (shared == record && !config_store_pending()) return false;
    shared = std::move(record);
    store_config(shared);
    // Copied while the lock is held, so the cache is compared with the pair just stored even if
    // another thread replaces the record in between.
    new_pair = shared.key_pair;
    return true;
  });
  if (!changed) return false;

  // Taken only after SHARED_CONFIG is released: the sealing inside a store may
  // take the cache while holding SHARED_CONFIG.
  KEY_PAIR_CACHE().with([&](std::optional<KeyPair>& cache) {
    if (cache && (cache->secret_key != new_pair.secret_key || cache->public_key != new_pair.public_key)) {
      cache->secret_key.clear();  // wiped
      cache.reset();
      LOG_INFO(kTarget, "key pair cache invalidated");
    }
  });
  new_pair.secret_key.clear();  // wiped
  return true;
}

bool replace_config2(Config2 record) {
  return SHARED_CONFIG2().write([&](Config2& shared) {
    // The comparison covers the trust fields too: a record that differs only there counts as
    // changed and returns true.
    if (shared == record && !config2_store_pending()) return false;
    shared = std::move(record);
    store_config2(shared);
    return true;
  });
}

Result<StoredTrustGrants> read_stored_trust_grants() {
  // The read lock keeps every store of Config2 in this process out meanwhile.
  return SHARED_CONFIG2().read([](const Config2&) -> Result<StoredTrustGrants> {
    auto file = load_config2_file_strict(config_file_for_suffix("2"));
    if (!file) return std::unexpected(file.error());
    StoredTrustGrants out;
    if (file->trusted_devices_v2) {
      const std::string* text = file->trusted_devices_v2->as_string();
      // A number, array or table is an error here, while stored_trust_grants_present reports the
      // same value as present.
      if (!text) return fail(kInvalidGrantsField);
      out.grants = *text;
    }
    out.legacy = std::move(file->trusted_devices);
    return out;
  });
}

Result<bool> stored_trust_grants_present() {
  return SHARED_CONFIG2().read([](const Config2&) -> Result<bool> {
    auto file = load_config2_file_strict(config_file_for_suffix("2"));
    if (!file) return std::unexpected(file.error());
    const auto& v2 = file->trusted_devices_v2;
    return v2 && (!v2->is_string() || !v2->as_string()->empty());
  });
}

Result<void> write_trust_fields(const Config2& record) {
  if (record.trusted_devices_v2 && !record.trusted_devices_v2->is_string()) return fail(kInvalidGrantsField);
  return SHARED_CONFIG2().write([&](Config2& shared) -> Result<void> {
    const std::string path = config_file_for_suffix("2");
    auto file = load_config2_file_strict(path);
    if (!file) return std::unexpected(file.error());
    // When both fields already match, the write is skipped and only the shared record is set.
    if (file->trusted_devices != record.trusted_devices || file->trusted_devices_v2 != record.trusted_devices_v2) {
      file->trusted_devices = record.trusted_devices;
      file->trusted_devices_v2 = record.trusted_devices_v2;
      // Every other field goes back exactly as the file held it, sealed texts included.
      if (auto written = write_config2_record(path, *file); !written) return fail(written.error().text());
    }
    // Reached only once the file holds the record's values. A failed load or write returns earlier
    // and leaves the shared record as it was.
    shared.trusted_devices = std::move(file->trusted_devices);
    shared.trusted_devices_v2 = std::move(file->trusted_devices_v2);
    return {};
  });
}

}  // namespace zvk_common::config
