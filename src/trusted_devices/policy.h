#pragma once
// Option changes that touch the trusted devices: a change of "2fa" or
// "enable-trusted-devices" revokes every grant and rebinds the set to the new
// scope; a change of "trusted-device-expiration-days" caps or lifts the
// expiries of the grants already given.

#include <cstdint>
#include <functional>

#include "src/trusted_devices/config.h"
#include "src/trusted_devices/error.h"
#include "src/trusted_devices/storage.h"

namespace vodozarezuv::trusted_devices {

// True when "2fa" or "enable-trusted-devices" is present in one map and not
// the other, or present in both with different values.
bool trusted_device_options_changed(const StringMap& a, const StringMap& b);

// Prunes, then caps the expiries to the period; true when either changed
// something.
bool apply_expiration_period(Grants& grants, std::uint32_t days, std::int64_t now);

// Stores the requested options and keeps the stored grants consistent with
// them. check_first: the handler saw a scope change coming, so the scope must
// be computable before anything is written. Runs on the blocking pool.
TrustResult<void> apply_trusted_device_options(StringMap options, bool check_first);

// A change of a scope setting (password, salt, "2fa", the switch) under the
// storage lock: with grants stored, they are revoked (no scope), `store`
// runs, and a fresh set bound to the new scope is stored; with nothing
// stored only `store` runs. What was written before a failure stays written.
TrustResult<void> store_scope_change(const std::function<void()>& store);

}  // namespace vodozarezuv::trusted_devices
