/*
 * Ties the native privacy switch to one owning connection. Taking and giving up ownership both
 * call the switch first and change the owner only if it succeeds; reset and destruction clear the
 * owner regardless. The current backend is built on first use by looking up the cached key in the
 * constructor table, which takes the table's lock.
 */
#include "src/privacy_mode/privacy_mode.h"

#include "native/privacy_mode/privacy_mode.h"
#include "src/ui_interface/ui_interface.h"

namespace vodozarezuv::privacy_mode {

MacPrivacyModeBackend::~MacPrivacyModeBackend() {
  native::privacy_mode::MacSetPrivacyMode(false);
  owner_conn_id_ = 0;
}

bool MacPrivacyModeBackend::reset() {
  bool ok = native::privacy_mode::MacSetPrivacyMode(false);
  owner_conn_id_ = 0;
  return ok;
}

// A repeated request by the owner succeeds without touching the native switch. While nobody owns
// it, id 0 equals the stored owner and also returns true, with nothing switched on.
zvk_common::Result<bool> MacPrivacyModeBackend::enable_for(ConnId conn_id) {
  if (conn_id == owner_conn_id_) return true;
  if (owner_conn_id_ != 0) return zvk_common::fail(kOccupiedByAnother);
  if (!native::privacy_mode::MacSetPrivacyMode(true)) return zvk_common::fail(kTurnOnFailed);
  owner_conn_id_ = conn_id;
  return true;
}

// With owner 7, id 8 is refused while 7 and 0 pass. Without an owner every id passes, and the
// native switch-off still runs.
zvk_common::Result<void> MacPrivacyModeBackend::disable_for(ConnId conn_id, std::optional<PrivacyOffState>) {
  if (conn_id != owner_conn_id_ && conn_id != 0 && owner_conn_id_ != 0) return zvk_common::fail(kTurnOffNotOwner);
  // A failed switch-off keeps the owner, so the owner can try again.
  if (!native::privacy_mode::MacSetPrivacyMode(false)) return zvk_common::fail(kTurnOffFailed);
  owner_conn_id_ = 0;
  return {};
}

// True means already the owner, false means free to take.
zvk_common::Result<bool> MacPrivacyModeBackend::check_enable_for(ConnId conn_id) {
  if (conn_id == owner_conn_id_) return true;
  if (owner_conn_id_ != 0) return zvk_common::fail(kOccupiedByAnother);
  return false;
}

zvk_common::Result<void> MacPrivacyModeBackend::check_disable_for(ConnId conn_id) {
  if (conn_id != owner_conn_id_ && conn_id != 0 && owner_conn_id_ != 0) return zvk_common::fail(kTurnOffNotOwner);
  return {};
}

const std::string& DEFAULT_PRIVACY_IMPL_KEY() {
  // Never deleted, so the reference stays valid even during static destruction.
  static const std::string& key = *new std::string("privacy_mode_impl_macos");
  return key;
}

zvk_common::Guarded<std::map<std::string, BackendConstructor>>& privacy_backend_table() {
  static auto& table = *new zvk_common::Guarded<std::map<std::string, BackendConstructor>>(
      "Privacy backend table lock is poisoned",
      std::map<std::string, BackendConstructor>{
          {DEFAULT_PRIVACY_IMPL_KEY(),
           [](std::string key) -> std::unique_ptr<PrivacyModeBackend> {
             return std::make_unique<MacPrivacyModeBackend>(std::move(key));
           }},
      });
  return table;
}

std::unique_ptr<PrivacyModeBackend> init_current_privacy_backend() {
  std::string key = ui_interface::cached_ui_option("privacy-mode-impl-key");
  if (key != "privacy_mode_impl_macos") key = DEFAULT_PRIVACY_IMPL_KEY();
  return privacy_backend_table().with([&](auto& table) -> std::unique_ptr<PrivacyModeBackend> {
    auto it = table.find(key);
    // A key without a table entry gives a null backend.
    if (it == table.end()) return nullptr;
    return it->second(key);
  });
}

CurrentBackend& CURRENT_PRIVACY_BACKEND() {
  static CurrentBackend& current = *new CurrentBackend("Privacy backend lock is poisoned", init_current_privacy_backend());
  return current;
}

}  // namespace vodozarezuv::privacy_mode
