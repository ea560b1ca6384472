#pragma once
// Data: the message of every local IPC channel, one JSON document per frame.
//
// Shape: `Data` holds a std::variant of 63 alternatives, one C++ type per
// variant, named as the variant and declared in namespace `data`, in the
// fixed declaration order (the alternative index is the variant index the
// connection task logs and the handler dispatches on):
//
//   Data msg{data::SyncConfig{}};                         // a request
//   Data reply{data::SecurityConfigError{"text"}};
//   if (auto* s = msg.get<data::SyncConfig>()) { if (s->value) ... }
//   switch (msg.index()) { ... }                          // or std::visit
//
// Payloads: unit variants are empty structs; single-valued payloads sit in a
// member named `value` (optional where the payload may be absent); records
// keep their member names; tuples without names are std::pair/std::tuple.
//
// JSON: {"t": name, "c": payload}, written with "t" first, "c" left out for
// unit variants and null for an absent optional payload. The reader also takes
// "c" before "t", the array form [name, payload], the tag object
// {"t":{"Close":null}}, and skips other members.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "libs/zvk_common/src/config/records.h"
#include "libs/zvk_common/src/ipc_data/fs.h"
#include "libs/zvk_common/src/ipc_data/input.h"
#include "libs/zvk_common/src/ipc_data/payloads.h"
#include "libs/zvk_common/src/json/error.h"

namespace zvk_common::ipc_data {

using StringMap = std::unordered_map<std::string, std::string>;
// A file-transfer result: {"Ok": bytes} or {"Err": text}.
using BytesResult = std::expected<Bytes, std::string>;

namespace data {

#define ZVK_DATA_EQ(T) \
  bool operator==(const T&) const = default

// 0
struct Login {
  std::int32_t id = 0;
  bool is_file_transfer = false;
  bool is_view_camera = false;
  bool is_terminal = false;
  std::string peer_id;
  std::string name;
  std::string avatar;
  bool authorized = false;
  std::string port_forward;
  bool keyboard = false;
  bool clipboard = false;
  bool audio = false;
  bool file = false;
  bool file_transfer_enabled = false;
  bool restart = false;
  bool recording = false;
  bool block_input = false;
  bool privacy_mode = false;
  bool from_switch = false;
  ZVK_DATA_EQ(Login);
};
// 1
struct ChatMessage {
  std::string text;
  ZVK_DATA_EQ(ChatMessage);
};
// 2
struct SwitchPermission {
  std::string name;
  bool enabled = false;
  ZVK_DATA_EQ(SwitchPermission);
};
// 3
struct SystemInfo {
  std::optional<std::string> value;
  ZVK_DATA_EQ(SystemInfo);
};
// 4
struct ClickTime {
  std::int64_t value = 0;
  ZVK_DATA_EQ(ClickTime);
};
// 5
struct MouseMoveTime {
  std::int64_t value = 0;
  ZVK_DATA_EQ(MouseMoveTime);
};
// 6
struct Authorize {
  ZVK_DATA_EQ(Authorize);
};
// 7
struct Close {
  ZVK_DATA_EQ(Close);
};
// 8
struct UserSid {
  std::optional<std::uint32_t> value;
  ZVK_DATA_EQ(UserSid);
};
// 9: [largest server latency, key confirmed]
struct OnlineStatus {
  std::optional<std::pair<std::int64_t, bool>> value;
  ZVK_DATA_EQ(OnlineStatus);
};
// 10: [name, value or null]; null asks for the value
struct Config {
  std::string name;
  std::optional<std::string> value;
  ZVK_DATA_EQ(Config);
};
// 11
struct Options {
  std::optional<StringMap> value;
  ZVK_DATA_EQ(Options);
};
// 12
struct NatType {
  std::optional<std::int32_t> value;
  ZVK_DATA_EQ(NatType);
};
// 13: [secret key, public key]
struct ConfirmedKey {
  std::optional<std::pair<Bytes, Bytes>> value;
  ZVK_DATA_EQ(ConfirmedKey);
};
// 14
struct RawMessage {
  Bytes value;
  ZVK_DATA_EQ(RawMessage);
};
// 15
struct Socks {
  std::optional<config::Socks5Server> value;
  ZVK_DATA_EQ(Socks);
};
// 16
struct FS {
  ipc_data::FS value;
  ZVK_DATA_EQ(FS);
};
// 17
struct Test {
  ZVK_DATA_EQ(Test);
};
// 18: absent asks for the pair, present writes it
struct SyncConfig {
  std::optional<std::pair<config::Config, config::Config2>> value;
  ZVK_DATA_EQ(SyncConfig);
};
// 19
struct ClipboardFileEnabled {
  bool value = false;
  ZVK_DATA_EQ(ClipboardFileEnabled);
};
// 20: [int32, state, text]
struct PrivacyModeState {
  std::int32_t id = 0;
  ipc_data::PrivacyModeState state = ipc_data::PrivacyModeState::OffSucceeded;
  std::string text;
  ZVK_DATA_EQ(PrivacyModeState);
};
// 21
struct TestRendezvousServer {
  ZVK_DATA_EQ(TestRendezvousServer);
};
// 22
struct Deployed {
  ZVK_DATA_EQ(Deployed);
};
// 23
struct Keyboard {
  DataKeyboard value;
  ZVK_DATA_EQ(Keyboard);
};
// 24
struct KeyboardResponse {
  DataKeyboardResponse value;
  ZVK_DATA_EQ(KeyboardResponse);
};
// 25
struct Mouse {
  DataMouse value;
  ZVK_DATA_EQ(Mouse);
};
// 26
struct Control {
  DataControl value;
  ZVK_DATA_EQ(Control);
};
// 27
struct Theme {
  std::string value;
  ZVK_DATA_EQ(Theme);
};
// 28
struct Language {
  std::string value;
  ZVK_DATA_EQ(Language);
};
// 29
struct Empty {
  ZVK_DATA_EQ(Empty);
};
// 30
struct Disconnected {
  ZVK_DATA_EQ(Disconnected);
};
// 31
struct DataPortableService {
  ipc_data::DataPortableService value;
  ZVK_DATA_EQ(DataPortableService);
};
// 32
struct SwitchSidesRequest {
  std::string value;
  ZVK_DATA_EQ(SwitchSidesRequest);
};
// 33: [uuid, peer id, action, result or null]
struct SwitchSidesUuid {
  std::string uuid;
  std::string peer_id;
  SwitchUuidAction action = SwitchUuidAction::Check;
  std::optional<bool> result;
  ZVK_DATA_EQ(SwitchSidesUuid);
};
// 34
struct SwitchSidesBack {
  ZVK_DATA_EQ(SwitchSidesBack);
};
// 35
struct UrlLink {
  std::string value;
  ZVK_DATA_EQ(UrlLink);
};
// 36
struct VoiceCallIncoming {
  ZVK_DATA_EQ(VoiceCallIncoming);
};
// 37
struct StartVoiceCall {
  ZVK_DATA_EQ(StartVoiceCall);
};
// 38
struct VoiceCallResponse {
  bool value = false;
  ZVK_DATA_EQ(VoiceCallResponse);
};
// 39
struct CloseVoiceCall {
  std::string value;
  ZVK_DATA_EQ(CloseVoiceCall);
};
// 40: [text, text]
struct FileTransferLog {
  std::pair<std::string, std::string> value;
  ZVK_DATA_EQ(FileTransferLog);
};
// 41
struct ControlledSessionCount {
  std::uint64_t value = 0;
  ZVK_DATA_EQ(ControlledSessionCount);
};
// 42
struct TemporaryPassword {
  std::optional<std::string> value;
  ZVK_DATA_EQ(TemporaryPassword);
};
// 43
struct CmErr {
  std::string value;
  ZVK_DATA_EQ(CmErr);
};
// 44
struct ReadJobInitResult {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool include_hidden = false;
  std::int32_t conn_id = 0;
  BytesResult result;
  ZVK_DATA_EQ(ReadJobInitResult);
};
// 45
struct FileBlockFromCM {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool compressed = false;
  std::int32_t conn_id = 0;
  Bytes data;  // never written to JSON; empty after reading
  ZVK_DATA_EQ(FileBlockFromCM);
};
// 46
struct FileReadDone {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::int32_t conn_id = 0;
  ZVK_DATA_EQ(FileReadDone);
};
// 47
struct FileReadError {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::string err;
  std::int32_t conn_id = 0;
  ZVK_DATA_EQ(FileReadError);
};
// 48
struct FileDigestFromCM {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::uint64_t last_modified = 0;
  std::uint64_t file_size = 0;
  bool is_resume = false;
  std::int32_t conn_id = 0;
  ZVK_DATA_EQ(FileDigestFromCM);
};
// 49
struct AllFilesResult {
  std::int32_t id = 0;
  std::int32_t conn_id = 0;
  std::string path;
  BytesResult result;
  ZVK_DATA_EQ(AllFilesResult);
};
// 50
struct CheckHwcodec {
  ZVK_DATA_EQ(CheckHwcodec);
};
// 51
struct VideoConnCount {
  std::optional<std::uint64_t> value;
  ZVK_DATA_EQ(VideoConnCount);
};
// 52: [key, verb or value]
struct WaylandScreencastRestoreToken {
  std::pair<std::string, std::string> value;
  ZVK_DATA_EQ(WaylandScreencastRestoreToken);
};
// 53: the hardware-codec configuration as JSON text
struct HwCodecConfig {
  std::optional<std::string> value;
  ZVK_DATA_EQ(HwCodecConfig);
};
// 54
struct TrustedDeviceManagement {
  TrustedDeviceCommand value;
  ZVK_DATA_EQ(TrustedDeviceManagement);
};
// 55: {"Ok": reply} or {"Err": text}
struct TrustedDeviceResponse {
  std::expected<TrustedDeviceReply, std::string> value;
  ZVK_DATA_EQ(TrustedDeviceResponse);
};
// 56
struct SecurityConfigError {
  std::string value;
  ZVK_DATA_EQ(SecurityConfigError);
};
// 57
struct InstallOption {
  std::optional<std::pair<std::string, std::string>> value;
  ZVK_DATA_EQ(InstallOption);
};
// 58
struct ControllingSessionCount {
  std::uint64_t value = 0;
  ZVK_DATA_EQ(ControllingSessionCount);
};
// 59: [proxy setting or null, value of option allow-websocket]
struct SocksWs {
  std::optional<std::pair<std::optional<config::Socks5Server>, std::string>> value;
  ZVK_DATA_EQ(SocksWs);
};
// 60
struct HasNoActiveConns {
  std::optional<bool> value;
  ZVK_DATA_EQ(HasNoActiveConns);
};
// 61: [text, event]
struct Whiteboard {
  std::string name;
  CustomEvent event;
  ZVK_DATA_EQ(Whiteboard);
};
// 62
struct ControlPermissionsRemoteModify {
  std::optional<bool> value;
  ZVK_DATA_EQ(ControlPermissionsRemoteModify);
};

#undef ZVK_DATA_EQ

}  // namespace data

struct Data {
  std::variant<data::Login, data::ChatMessage, data::SwitchPermission, data::SystemInfo,
               data::ClickTime, data::MouseMoveTime, data::Authorize, data::Close, data::UserSid,
               data::OnlineStatus, data::Config, data::Options, data::NatType,
               data::ConfirmedKey, data::RawMessage, data::Socks, data::FS, data::Test,
               data::SyncConfig, data::ClipboardFileEnabled, data::PrivacyModeState,
               data::TestRendezvousServer, data::Deployed, data::Keyboard,
               data::KeyboardResponse, data::Mouse, data::Control, data::Theme, data::Language,
               data::Empty, data::Disconnected, data::DataPortableService,
               data::SwitchSidesRequest, data::SwitchSidesUuid, data::SwitchSidesBack,
               data::UrlLink, data::VoiceCallIncoming, data::StartVoiceCall,
               data::VoiceCallResponse, data::CloseVoiceCall, data::FileTransferLog,
               data::ControlledSessionCount, data::TemporaryPassword, data::CmErr,
               data::ReadJobInitResult, data::FileBlockFromCM, data::FileReadDone,
               data::FileReadError, data::FileDigestFromCM, data::AllFilesResult,
               data::CheckHwcodec, data::VideoConnCount, data::WaylandScreencastRestoreToken,
               data::HwCodecConfig, data::TrustedDeviceManagement, data::TrustedDeviceResponse,
               data::SecurityConfigError, data::InstallOption, data::ControllingSessionCount,
               data::SocksWs, data::HasNoActiveConns, data::Whiteboard,
               data::ControlPermissionsRemoteModify>
      value;

  std::size_t index() const { return value.index(); }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&value);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  bool operator==(const Data&) const = default;
};

inline constexpr std::size_t kDataVariantCount = 63;
static_assert(std::variant_size_v<decltype(Data::value)> == kDataVariantCount);

// The variant index 0..62.
std::size_t data_variant_index(const Data& message);
// "Login" ... "ControlPermissionsRemoteModify"; empty beyond 62.
std::string_view data_variant_name(std::size_t index);
std::string_view data_variant_name(const Data& message);

// One frame's text to a message. A frame that does not read (bad UTF-8, bad
// JSON, a shape the message does not have, nesting beyond the budget) is
// nullopt; nothing throws.
std::optional<Data> parse_data_message(std::string_view frame);
// The same with the reason (kind, message, line and column) on failure.
// Only a failed allocation throws here (parse_data_message turns that into
// nullopt as well).
json::Result<Data> read_data_message(std::string_view frame);

// The compact JSON text of a message. Cannot fail.
std::string write_data_message(const Data& message);
// Appends the text to `out`.
void write_data_message(const Data& message, std::string& out);

// A SyncConfig read's reply in two steps, so the costly half can be written
// where the record is read: write_config2_json() appends the text of
// `config2`, with these trust fields in place of its own, as it stands inside
// the message, and write_sync_config_reply() appends the whole message, the
// same bytes as write_data_message of SyncConfig with (config, that Config2).
void write_config2_json(const config::Config2& config2, const std::string& trusted_devices,
                        const std::optional<config::TomlValue>& trusted_devices_v2, std::string& out);
void write_sync_config_reply(const config::Config& config, std::string_view config2_json, std::string& out);

}  // namespace zvk_common::ipc_data
