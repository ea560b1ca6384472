#pragma once
// Configuration synchronisation: the blocking halves of a SyncConfig read and
// write. They run on the blocking pool, never on the runtime's thread.

#include <utility>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/config/records.h"

namespace vodozarezuv::ipc {

// The in-memory Config2 with the trust fields of the Config2 file, read under
// the record's read lock so file and memory come from the same write.
zvk_common::Result<zvk_common::config::Config2> load_synced_config2();

// Replaces both records under the trusted-device storage lock, and writes the
// received trust fields only when the authentication scope of the settings in
// memory equals the one of the files.
zvk_common::Result<void> store_synced_config(zvk_common::config::Config config,
                                             zvk_common::config::Config2 config2);

}  // namespace vodozarezuv::ipc
