#pragma once
// Whether the API-server synchronisation is in use. The synchronisation
// that would set it lives outside this service, so here it stays false; the
// IPC handler reads it to decide whether the connection window may hide.

#include "libs/zvk_common/src/base/guarded.h"

namespace vodozarezuv::zvks_http::sync {

zvk_common::Guarded<bool>& SERVER_SYNC_FEATURE_FLAG();

// The flag's value; a poisoned lock is fatal.
bool server_sync_feature_flag();

}  // namespace vodozarezuv::zvks_http::sync
