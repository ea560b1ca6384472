#pragma once
// Service and session payloads of Data: the portable-service enumeration, the
// privacy-mode state, switch-sides actions, whiteboard events and the
// trusted-device management request and reply.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "libs/zvk_common/src/ipc_data/fs.h"

namespace zvk_common::ipc_data {

// DataPortableService: adjacently tagged, 11 variants in this order.
namespace portable {
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};
struct AuthToken {
  std::string token;
  bool operator==(const AuthToken&) const = default;
};
struct AuthResult {
  bool ok = false;
  bool operator==(const AuthResult&) const = default;
};
struct ConnCount {
  std::optional<std::uint64_t> count;
  bool operator==(const ConnCount&) const = default;
};
struct Mouse {
  // [bytes, int32, text, uint32, bool, bool]
  std::tuple<Bytes, std::int32_t, std::string, std::uint32_t, bool, bool> value;
  bool operator==(const Mouse&) const = default;
};
struct Pointer {
  // [bytes, int32]
  std::tuple<Bytes, std::int32_t> value;
  bool operator==(const Pointer&) const = default;
};
struct Key {
  Bytes bytes;
  bool operator==(const Key&) const = default;
};
struct RequestStart {
  bool operator==(const RequestStart&) const = default;
};
struct WillClose {
  bool operator==(const WillClose&) const = default;
};
struct CmShowElevation {
  bool show = false;
  bool operator==(const CmShowElevation&) const = default;
};
}  // namespace portable

struct DataPortableService {
  std::variant<portable::Ping, portable::Pong, portable::AuthToken, portable::AuthResult,
               portable::ConnCount, portable::Mouse, portable::Pointer, portable::Key,
               portable::RequestStart, portable::WillClose, portable::CmShowElevation>
      value;
  bool operator==(const DataPortableService&) const = default;
};

// Adjacently tagged, every variant without payload.
enum class PrivacyModeState : std::uint8_t { OffSucceeded, OffByPeer, OffUnknown };

// Externally tagged, both without payload.
enum class SwitchUuidAction : std::uint8_t { Check, Consume };

// CustomEvent: adjacently tagged, 3 variants in this order.
namespace custom_event {
struct Cursor {
  float x = 0;
  float y = 0;
  std::uint32_t argb = 0;
  std::int32_t btns = 0;
  std::string text;
  bool operator==(const Cursor&) const = default;
};
struct Clear {
  bool operator==(const Clear&) const = default;
};
struct Exit {
  bool operator==(const Exit&) const = default;
};
}  // namespace custom_event

struct CustomEvent {
  std::variant<custom_event::Cursor, custom_event::Clear, custom_event::Exit> value;
  bool operator==(const CustomEvent&) const = default;
};

// The `record_id` of a trusted-device grant.
using RecordId = std::array<std::uint8_t, 32>;

// TrustedDeviceCommand: externally tagged, 4 variants in this order.
namespace trusted_device {
struct List {
  bool operator==(const List&) const = default;
};
struct Clear {
  bool operator==(const Clear&) const = default;
};
struct Remove {
  std::vector<RecordId> ids;
  bool operator==(const Remove&) const = default;
};
struct Renew {
  std::vector<RecordId> ids;
  bool operator==(const Renew&) const = default;
};
// TrustedDeviceReply variants.
struct Done {
  bool operator==(const Done&) const = default;
};
struct Devices {
  std::string json;  // the device list, itself a JSON document
  bool operator==(const Devices&) const = default;
};
}  // namespace trusted_device

struct TrustedDeviceCommand {
  std::variant<trusted_device::List, trusted_device::Clear, trusted_device::Remove,
               trusted_device::Renew>
      value;
  bool operator==(const TrustedDeviceCommand&) const = default;
};

struct TrustedDeviceReply {
  std::variant<trusted_device::Done, trusted_device::Devices> value;
  bool operator==(const TrustedDeviceReply&) const = default;
};

}  // namespace zvk_common::ipc_data
