#pragma once
// Work the handler passes to the desktop side and to the trusted devices:
// the hardware-codec record as IPC text, the management reply, and the choice
// of the privacy-mode backend when an options write names one.

#include <expected>
#include <optional>
#include <string>

#include "libs/glimsa/src/common/hwcodec/hwcodec.h"
#include "libs/zvk_common/src/config/records.h"
#include "libs/zvk_common/src/ipc_data/payloads.h"
#include "src/privacy_mode/privacy_mode.h"
#include "src/trusted_devices/error.h"

namespace vodozarezuv::ipc {

// Compact JSON: "signature", "ram_encode", "ram_decode" in that order.
std::string hwcodec_config_json_text(const glimsa::common::hwcodec::HwCodecConfig& config);

// The reply on success, the error's own text (without its causes) on failure.
std::expected<zvk_common::ipc_data::TrustedDeviceReply, std::string> trusted_device_result_text(
    const trusted_devices::TrustResult<zvk_common::ipc_data::TrustedDeviceReply>& result);

// The value of "privacy-mode-impl-key" when the map holds that key.
std::optional<std::string> privacy_mode_key_in_options(const zvk_common::config::StringMap& options);

using PrivacyBackendTable = zvk_common::Guarded<std::map<std::string, privacy_mode::BackendConstructor>>;

// Keeps the current backend when its key is this one; otherwise replaces it
// with one made from the table's entry for the key (dropping the old one
// switches privacy mode off); an unknown key changes nothing. Lock order: the
// current backend, then the table.
void select_privacy_mode_backend(const std::string& key,
                                 privacy_mode::CurrentBackend& current = privacy_mode::CURRENT_PRIVACY_BACKEND(),
                                 PrivacyBackendTable& table = privacy_mode::privacy_backend_table());

}  // namespace vodozarezuv::ipc
