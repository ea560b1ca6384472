/*
 * Holds one process-wide boolean behind a lock, created on first use and never destroyed, and
 * hands out copies of its value.
 */
#include "src/zvks_http/sync/feature_flag.h"

namespace vodozarezuv::zvks_http::sync {

zvk_common::Guarded<bool>& SERVER_SYNC_FEATURE_FLAG() {
  static auto& flag = *new zvk_common::Guarded<bool>("SERVER_SYNC_FEATURE_FLAG lock is poisoned", false);
  return flag;
}

bool server_sync_feature_flag() {
  return SERVER_SYNC_FEATURE_FLAG().with([](bool& on) { return on; });
}

}  // namespace vodozarezuv::zvks_http::sync
