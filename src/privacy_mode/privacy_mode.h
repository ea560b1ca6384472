#pragma once
// Privacy mode for one owner at a time. A backend does the platform work;
// the one current backend is chosen by the option privacy-mode-impl-key (as
// the option cache holds it) and can be replaced by key through the backend
// table. Connection id 0 stands for no connection in particular: switching off
// with it is always allowed.
//
// Every operation on the current backend runs while the caller holds
// CURRENT_PRIVACY_BACKEND's lock; lock order: the current backend, then the
// backend table.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/base/guarded.h"
#include "libs/zvk_common/src/ipc_data/payloads.h"

namespace vodozarezuv::privacy_mode {

using ConnId = std::int32_t;
// The state a caller reports with a switch-off; the macOS backend ignores it.
using PrivacyOffState = zvk_common::ipc_data::PrivacyModeState;

inline constexpr const char* kOccupiedByAnother = "Privacy occupied by another one.";
inline constexpr const char* kTurnOnFailed = "Failed to turn on privacy mode";
inline constexpr const char* kTurnOffNotOwner = "Failed to turn off privacy mode that belongs to someone else.";
inline constexpr const char* kTurnOffFailed = "Failed to turn off privacy mode";

// Dropping a backend releases it: privacy mode off, owner forgotten.
class PrivacyModeBackend {
 public:
  virtual ~PrivacyModeBackend() = default;
  virtual zvk_common::Result<void> startup() = 0;
  virtual bool flag_query() = 0;
  // Whether switching off succeeded; the owner is cleared either way.
  virtual bool reset() = 0;
  virtual zvk_common::Result<bool> enable_for(ConnId conn_id) = 0;
  virtual zvk_common::Result<void> disable_for(ConnId conn_id, std::optional<PrivacyOffState> state) = 0;
  virtual ConnId owner_conn_id() const = 0;
  virtual std::string backend_key() const = 0;
  virtual zvk_common::Result<bool> check_enable_for(ConnId conn_id) = 0;
  virtual zvk_common::Result<void> check_disable_for(ConnId conn_id) = 0;
};

// The macOS backend: native privacy mode (native/privacy_mode).
class MacPrivacyModeBackend final : public PrivacyModeBackend {
 public:
  explicit MacPrivacyModeBackend(std::string key) : key_(std::move(key)) {}
  ~MacPrivacyModeBackend() override;
  MacPrivacyModeBackend(const MacPrivacyModeBackend&) = delete;
  MacPrivacyModeBackend& operator=(const MacPrivacyModeBackend&) = delete;

  zvk_common::Result<void> startup() override { return {}; }
  bool flag_query() override { return false; }
  bool reset() override;
  zvk_common::Result<bool> enable_for(ConnId conn_id) override;
  zvk_common::Result<void> disable_for(ConnId conn_id, std::optional<PrivacyOffState> state) override;
  ConnId owner_conn_id() const override { return owner_conn_id_; }
  std::string backend_key() const override { return key_; }
  zvk_common::Result<bool> check_enable_for(ConnId conn_id) override;
  zvk_common::Result<void> check_disable_for(ConnId conn_id) override;

 private:
  std::string key_;
  ConnId owner_conn_id_ = 0;
};

using BackendConstructor = std::function<std::unique_ptr<PrivacyModeBackend>(std::string key)>;
using CurrentBackend = zvk_common::Guarded<std::unique_ptr<PrivacyModeBackend>>;

// "privacy_mode_impl_macos".
const std::string& DEFAULT_PRIVACY_IMPL_KEY();

// Key to constructor; one entry, DEFAULT_PRIVACY_IMPL_KEY.
zvk_common::Guarded<std::map<std::string, BackendConstructor>>& privacy_backend_table();

// The one current backend, made by init_current_privacy_backend on first use.
CurrentBackend& CURRENT_PRIVACY_BACKEND();

// The backend for the cached option privacy-mode-impl-key; an empty or
// unknown value selects the default key.
std::unique_ptr<PrivacyModeBackend> init_current_privacy_backend();

}  // namespace vodozarezuv::privacy_mode
