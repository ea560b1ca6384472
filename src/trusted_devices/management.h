#pragma once
// The management requests of the graphical front end: list the valid grants,
// clear them all, remove or renew selected ones.

#include <cstdint>
#include <string>

#include "libs/zvk_common/src/ipc_data/payloads.h"
#include "src/trusted_devices/error.h"
#include "src/trusted_devices/storage.h"

namespace vodozarezuv::trusted_devices {

using zvk_common::ipc_data::TrustedDeviceCommand;
using zvk_common::ipc_data::TrustedDeviceReply;

// {"devices":[...]}: each grant valid at now once, in record order, members
// sorted by key.
std::string device_list_json(const Grants& grants, std::int64_t now);

// One request, run on the blocking pool. Every command but an empty Renew
// holds the storage lock across its reads and writes. The caller answers an
// error with its own text (TrustError::text()).
TrustResult<TrustedDeviceReply> manage_trusted_devices(const TrustedDeviceCommand& command);

}  // namespace vodozarezuv::trusted_devices
