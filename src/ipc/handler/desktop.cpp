/*
 * Small adapters between the handler and the desktop types: three turn records, results or options
 * into the plain values the handler passes on, and select_privacy_mode_backend() changes shared
 * state, swapping the current backend under its guard.
 */
#include "src/ipc/handler/desktop.h"

#include <memory>
#include <utility>

namespace vodozarezuv::ipc {

std::string hwcodec_config_json_text(const glimsa::common::hwcodec::HwCodecConfig& config) {
  // The compact writer appends to a string and cannot fail.
  return glimsa::common::hwcodec::write_hwcodec_config_compact(config);
}

std::expected<zvk_common::ipc_data::TrustedDeviceReply, std::string> trusted_device_result_text(
    const trusted_devices::TrustResult<zvk_common::ipc_data::TrustedDeviceReply>& result) {
  if (result) return *result;
  return std::unexpected(result.error().text());
}

std::optional<std::string> privacy_mode_key_in_options(const zvk_common::config::StringMap& options) {
  auto it = options.find("privacy-mode-impl-key");
  if (it == options.end()) return std::nullopt;
  // A key present with an empty value gives an empty string, not nullopt.
  return it->second;
}

void select_privacy_mode_backend(const std::string& key, privacy_mode::CurrentBackend& current,
                                 PrivacyBackendTable& table) {
  current.with([&](std::unique_ptr<privacy_mode::PrivacyModeBackend>& backend) {
    if (backend && backend->backend_key() == key) return;
    table.with([&](std::map<std::string, privacy_mode::BackendConstructor>& constructors) {
      auto it = constructors.find(key);
      if (it == constructors.end()) return;
      // The new backend is built before the exchange, so a constructor that throws leaves the
      // current one in place.
      auto replaced = std::exchange(backend, it->second(key));
      replaced.reset();  // releases the old backend: privacy mode off
    });
  });
}

}  // namespace vodozarezuv::ipc
