#pragma once
// The trusted-device grant set, its JSON form, its sealed storage in the
// Config2 member trusted_devices_v2, and the process-wide storage lock that
// every read-modify-write of the trust fields holds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/zvk_common/src/base/guarded.h"
#include "src/trusted_devices/error.h"

namespace vodozarezuv::trusted_devices {

using Digest = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// The storage lock.

// What the storage lock guards is the trust fields on disk and in memory;
// the lock itself holds no data.
struct TrustedDeviceStorage {};
using TrustedDeviceStorageLock = zvk_common::Guarded<TrustedDeviceStorage>;
using TrustedDeviceStorageGuard = TrustedDeviceStorageLock::Hold;

inline constexpr const char* kStorageLockPoisoned = "Trusted-device storage lock is poisoned";

// The one process-wide lock, created on first use. Always taken before the
// lock of Config2.
TrustedDeviceStorageLock& TRUSTED_DEVICE_STORAGE_LOCK();

// The held lock, or "Trusted-device storage lock is poisoned" when an earlier
// holder left by an exception.
TrustResult<TrustedDeviceStorageGuard> lock_trusted_device_storage();

// ---------------------------------------------------------------------------
// The wall clock of every grant time.

// Milliseconds since the Unix epoch (CLOCK_REALTIME); 0 before the epoch.
std::int64_t current_time_ms();

// Replaces the clock (tests); nullptr restores the real one.
using WallClock = std::int64_t (*)();
void set_wall_clock(WallClock clock);

// ---------------------------------------------------------------------------
// Records.

inline constexpr std::int64_t kMsPerDay = 86'400'000;
inline constexpr std::int64_t kLegacyLifetimeMs = 90 * kMsPerDay;  // 7,776,000,000
inline constexpr std::size_t kMaxGrantRecords = 128;               // non-legacy records kept

struct DeviceInfo {
  std::int64_t time = 0;                   // grant time, ms since the epoch
  std::optional<std::int64_t> expires_at;  // 0 = never; absent = invalid
  std::string id;
  std::string name;
  std::string platform;
  bool operator==(const DeviceInfo&) const = default;
};

struct Record {
  Digest verifier{};
  DeviceInfo info;
  bool legacy = false;
  std::optional<Digest> origin;  // identifies the record instead of verifier
  bool operator==(const Record&) const = default;
};

// A default-constructed value is the empty grant set: no scope, a zero
// generation, no records.
struct Grants {
  std::optional<Digest> scope;
  Digest generation{};
  std::vector<Record> records;
  bool operator==(const Grants&) const = default;
};

// SHA-256 of origin when present, else of verifier.
Digest record_id(const Record& record);
bool record_valid_at(const Record& record, std::int64_t now);

// Each record valid at now with its record_id, in record order, a repeated
// record_id yielded once (the first).
std::vector<std::pair<std::size_t, Digest>> valid_record_ids(const std::vector<Record>& records, std::int64_t now);

// The verifier of a legacy entry: SHA-256 of [[hwid...],id,name,platform];
// nothing for an empty hwid.
std::optional<Digest> legacy_verifier_digest(const Bytes& hwid, std::string_view id, std::string_view name,
                                             std::string_view platform);

// Drops records not valid at now, orders the rest by time (stable) and keeps
// the 128 newest non-legacy ones; true when the number of records changed.
bool prune_grant_records(Grants& grants, std::int64_t now);

// Caps every present expiry at now + days (0 and later ones included); with
// days 0 makes every present expiry 0. True when an expiry changed.
bool expiry_cap(Grants& grants, std::uint32_t days, std::int64_t now);

// New random generation, no records, the given scope.
TrustResult<void> reset_grants(Grants& grants, const std::optional<Digest>& scope);

// ---------------------------------------------------------------------------
// JSON forms. The readers give nothing on any fault; their diagnostics are
// never shown.

std::string write_grants_json(const Grants& grants);
std::optional<Grants> read_grants_json(std::string_view text);
std::optional<Record> read_record_json(std::string_view text);
std::optional<DeviceInfo> read_device_info_json(std::string_view text);

struct LegacyDevice {
  Bytes hwid;
  DeviceInfo info;
};
std::optional<std::vector<LegacyDevice>> read_legacy_devices_json(std::string_view text);

// ---------------------------------------------------------------------------
// Stored grants. The caller holds TRUSTED_DEVICE_STORAGE_LOCK.

// The grant set of the Config2 file: unreadable grants are revoked (warning,
// both fields cleared, the empty set returned) and a legacy list is migrated
// or dropped.
TrustResult<Grants> read_trusted_device_grants();

// Seals the set into trusted_devices_v2 and empties trusted_devices, in the
// file and in memory.
TrustResult<void> write_trusted_device_grants(const Grants& grants);

// The stored set for the current scope digest: nothing stored gives a fresh
// set bound to it (and stored); a set bound elsewhere is an error; pruning is
// stored when it changed anything.
TrustResult<Grants> grants_for_current_scope(const Digest& digest);

// A grant set or a legacy list is stored.
TrustResult<bool> grants_stored();

}  // namespace vodozarezuv::trusted_devices
