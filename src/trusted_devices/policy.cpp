/*
 * Writes changed options and keeps the stored grants in step with them.
 * apply_trusted_device_options compares the options in effect with the requested ones and picks a
 * path: a scope change goes to store_scope_change, a new period to apply_period_change, and other
 * changes are written without the storage lock. Both grant paths hold that lock from their first
 * look at the grants to their last write.
 */
#include "src/trusted_devices/policy.h"

#include <chrono>
#include <optional>
#include <string>

#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/log/throttle.h"
#include "src/trusted_devices/authority.h"

namespace vodozarezuv::trusted_devices {

namespace cfg = zvk_common::config;
namespace zlog = zvk_common::log;

bool trusted_device_options_changed(const StringMap& a, const StringMap& b) {
  for (const char* key : {"2fa", "enable-trusted-devices"}) {
    auto ia = a.find(key);
    auto ib = b.find(key);
    const bool in_a = ia != a.end();
    const bool in_b = ib != b.end();
    // Past this point in_a equals in_b, so testing in_a alone tells whether both iterators can be
    // dereferenced.
    if (in_a != in_b) return true;
    if (in_a && ia->second != ib->second) return true;
  }
  return false;
}

bool apply_expiration_period(Grants& grants, std::uint32_t days, std::int64_t now) {
  // Both calls are made before the results are joined; prune || cap in one expression would skip
  // the cap whenever a record was pruned.
  const bool pruned = prune_grant_records(grants, now);
  const bool capped = expiry_cap(grants, days, now);
  return pruned || capped;
}

TrustResult<void> store_scope_change(const std::function<void()>& store) {
  auto guard = lock_trusted_device_storage();
  if (!guard) return std::unexpected(guard.error());
  auto stored = grants_stored();
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) {
    store();
    return {};
  }
  Grants grants;
  if (auto r = reset_grants(grants, std::nullopt); !r) return r;
  // The emptied set is stored before the options change, so a stop after this write leaves a set
  // that matches no scope, not old grants beside new options.
  if (auto w = write_trusted_device_grants(grants); !w) return w;
  store();
  // The scope is computed after store has run, since its digest must reflect the new settings.
  auto scope = trusted_device_auth_scope();
  if (!scope) return std::unexpected(scope.error());
  if (auto r = reset_grants(grants, scope->digest); !r) return r;
  return write_trusted_device_grants(grants);
}

namespace {

// The period change: stored grants follow the new period unless they are
// bound to another scope, which only a configuration sync can mend.
TrustResult<void> apply_period_change(const StringMap& options, std::uint32_t days) {
  auto guard = lock_trusted_device_storage();
  if (!guard) return std::unexpected(guard.error());
  auto stored = grants_stored();
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) {
    cfg::write_options(options);
    return {};
  }
  const std::int64_t now = current_time_ms();
  auto scope = trusted_device_auth_scope();
  if (!scope) return std::unexpected(scope.error());
  auto grants = read_trusted_device_grants();
  if (!grants) return std::unexpected(grants.error());
  // A set just revoked as unreadable comes back without a scope and so lands here too.
  if (!grants->scope || !digests_equal(*grants->scope, scope->digest)) {
    static zlog::LogThrottle site{std::chrono::seconds(30)};
    if (auto [emit, count] = site.tick(); emit)
      LOG_WARN("vodozarezuv::trusted_devices::policy", "{}",
               zlog::with_count(
                   "Trusted-device grants remain out of sync; applying options without changing those grants", count));
    cfg::write_options(options);
    return {};
  }
  apply_expiration_period(*grants, days, now);
  // Grants go first: if this write fails, the options keep their old period.
  if (auto w = write_trusted_device_grants(*grants); !w) return w;
  cfg::write_options(options);
  return {};
}

}  // namespace

TrustResult<void> apply_trusted_device_options(StringMap options, bool check_first) {
  if (check_first) {
    TrustResult<bool> stored = false;
    {
      // The guard is confined to this block because the paths below take the same lock again.
      auto guard = lock_trusted_device_storage();
      if (!guard) return std::unexpected(guard.error());
      stored = grants_stored();
    }
    if (!stored) return std::unexpected(stored.error());
    if (*stored) {
      if (auto scope = trusted_device_auth_scope(); !scope) return std::unexpected(scope.error());
    }
  }

  const StringMap next = overlay_option_map(options);
  const StringMap current = cfg::effective_options();
  if (trusted_device_options_changed(current, next)) return store_scope_change([&] { cfg::write_options(options); });

  const std::uint32_t new_days = trusted_device_expiration_days(next);
  // Compares day counts, not text, so a respelled value with the same number leaves the grants
  // alone.
  if (trusted_device_expiration_days(current) == new_days) {
    cfg::write_options(std::move(options));
    return {};
  }
  return apply_period_change(options, new_days);
}

}  // namespace vodozarezuv::trusted_devices
