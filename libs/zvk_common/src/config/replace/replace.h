#pragma once
// Replacing the shared records with the copies that other processes of the
// installation synchronise, and the only way to read and write the two
// trusted-device fields of the Config2 file.

#include <string>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/config/records.h"

namespace zvk_common::config {

// A deep copy of SHARED_CONFIG.
Config config_snapshot();

// Replace the shared record and store it; false (and nothing written) when the
// given record equals the shared one and the shared one is stored
// (config_store_pending tells whether the store succeeded). A new key pair empties KEY_PAIR_CACHE
// when the cache holds another pair.
bool replace_config(Config record);

// As replace_config for Config2. The store keeps the file's trust fields; only
// write_trust_fields changes them on disk.
bool replace_config2(Config2 record);

// The trust fields as the Config2 file holds them.
struct StoredTrustGrants {
  std::string grants;  // trusted_devices_v2; empty when absent
  std::string legacy;  // trusted_devices
};
Result<StoredTrustGrants> read_stored_trust_grants();

// True when the file's trusted_devices_v2 is non-empty text or any other TOML value.
Result<bool> stored_trust_grants_present();

// Writes the record's trusted_devices and trusted_devices_v2 into the Config2
// file (other fields stay as the file holds them) and into the shared record.
Result<void> write_trust_fields(const Config2& record);

}  // namespace zvk_common::config
