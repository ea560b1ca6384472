#pragma once
// Configuration synchronisation: the blocking halves of a SyncConfig read and
// write. They run on the blocking pool, never on the runtime's thread.

#include <string>
#include <utility>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/config/records.h"

namespace vodozarezuv::ipc {

// The in-memory Config2 with the trust fields of the Config2 file, read under
// the record's read lock so file and memory come from the same write, as the
// JSON text a SyncConfig reply carries it in: written here, on the worker,
// so the runtime only puts the reply together. Written into `out` (cleared
// first), whose room the caller reuses from read to read.
zvk_common::Result<void> write_synced_config2_json(std::string& out);

// Replaces both records under the trusted-device storage lock, and writes the
// received trust fields only when the authentication scope of the settings in
// memory equals the one of the files.
zvk_common::Result<void> store_synced_config(zvk_common::config::Config config,
                                             zvk_common::config::Config2 config2);

}  // namespace vodozarezuv::ipc
