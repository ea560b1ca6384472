/*
 * Maps a variant index or enumerator value to its text name through fixed arrays. The lookup
 * functions in names.cpp check the index against the table size and return an empty view when it
 * is out of range, but direct indexing with [] has no such check. Array sizes are spelled out, so
 * a surplus name fails to compile while a missing one leaves an empty string at the end.
 * Reordering a table without its type gives wrong names with no error.
 */
#pragma once
// Name tables of Data and the enumerations it carries, in declaration order.
// Internal to the codec; other modules use the *_name() functions.

#include <array>
#include <string_view>

namespace zvk_common::ipc_data {

// Counting starts at zero: "Login" is 0, "FS" is 16 and the last name is 62.
inline constexpr std::array<std::string_view, 63> kDataVariantNames = {
    "Login", "ChatMessage", "SwitchPermission", "SystemInfo", "ClickTime", "MouseMoveTime",
    "Authorize", "Close", "UserSid", "OnlineStatus", "Config", "Options", "NatType",
    "ConfirmedKey", "RawMessage", "Socks", "FS", "Test", "SyncConfig", "ClipboardFileEnabled",
    "PrivacyModeState", "TestRendezvousServer", "Deployed", "Keyboard", "KeyboardResponse",
    "Mouse", "Control", "Theme", "Language", "Empty", "Disconnected", "DataPortableService",
    "SwitchSidesRequest", "SwitchSidesUuid", "SwitchSidesBack", "UrlLink",
    "VoiceCallIncoming", "StartVoiceCall", "VoiceCallResponse", "CloseVoiceCall",
    "FileTransferLog", "ControlledSessionCount", "TemporaryPassword", "CmErr",
    "ReadJobInitResult", "FileBlockFromCM", "FileReadDone", "FileReadError",
    "FileDigestFromCM", "AllFilesResult", "CheckHwcodec", "VideoConnCount",
    "WaylandScreencastRestoreToken", "HwCodecConfig", "TrustedDeviceManagement",
    "TrustedDeviceResponse", "SecurityConfigError", "InstallOption",
    "ControllingSessionCount", "SocksWs", "HasNoActiveConns", "Whiteboard",
    "ControlPermissionsRemoteModify"};

// Must match InputKeyKind entry for entry. The function keys are in text order, not numeric order:
// "F1" is 9, "F10" is 10 and "F2" only 13. Sorting them by number would mislabel keys.
inline constexpr std::array<std::string_view, 82> kInputKeyNames = {
    "Alt", "Backspace", "CapsLock", "Command", "Control", "Delete", "DownArrow", "End",
    "Escape", "F1", "F10", "F11", "F12", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9",
    "Home", "LeftArrow", "Meta", "Option", "PageDown", "PageUp", "Return", "RightArrow",
    "Shift", "Space", "Super", "Tab", "UpArrow", "Windows", "Numpad0", "Numpad1", "Numpad2",
    "Numpad3", "Numpad4", "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9", "Cancel",
    "Clear", "Pause", "Kana", "Hangul", "Junja", "Final", "Hanja", "Kanji", "Convert",
    "Select", "Print", "Execute", "Snapshot", "Insert", "Help", "Sleep", "Separator",
    "VolumeUp", "VolumeDown", "Mute", "Scroll", "NumLock", "RWin", "Apps", "Multiply", "Add",
    "Subtract", "Decimal", "Divide", "Equals", "NumpadEnter", "RightShift", "RightControl",
    "RightAlt", "Layout", "Raw"};

// Indexed by the numeric value of PointerButton, so "ScrollRight" is 8 and a cast value of 9 gets
// an empty name.
inline constexpr std::array<std::string_view, 9> kPointerButtonNames = {
    "Left", "Middle", "Right", "Back", "Forward", "ScrollUp", "ScrollDown", "ScrollLeft",
    "ScrollRight"};

// Includes "SendConfirm" at 12, although that variant has no member table, because the names cover
// every alternative of FS.
inline constexpr std::array<std::string_view, 18> kFsVariantNames = {
    "ReadEmptyDirs", "ReadDir", "RemoveDir", "RemoveFile", "CreateDir", "NewWrite",
    "CancelWrite", "WriteBlock", "WriteDone", "WriteError", "WriteOffset", "CheckDigest",
    "SendConfirm", "Rename", "ReadFile", "CancelRead", "SendConfirmForRead", "ReadAllFiles"};

// "GetKeyState" is index 4 here but 0 in kKeyboardResponseNames, so an index is only meaningful
// together with its own table.
inline constexpr std::array<std::string_view, 5> kKeyboardNames = {
    "Sequence", "KeyDown", "KeyUp", "KeyClick", "GetKeyState"};
inline constexpr std::array<std::string_view, 1> kKeyboardResponseNames = {"GetKeyState"};
inline constexpr std::array<std::string_view, 8> kMouseNames = {
    "MoveTo", "MoveRelative", "Down", "Up", "Click", "ScrollX", "ScrollY", "Refresh"};
inline constexpr std::array<std::string_view, 1> kControlNames = {"Resolution"};
// Follows the alternatives of DataPortableService. "Mouse" here belongs to that type and is
// separate from the "Mouse" in kDataVariantNames.
inline constexpr std::array<std::string_view, 11> kPortableServiceNames = {
    "Ping", "Pong", "AuthToken", "AuthResult", "ConnCount", "Mouse", "Pointer", "Key",
    "RequestStart", "WillClose", "CmShowElevation"};
inline constexpr std::array<std::string_view, 3> kPrivacyModeStateNames = {
    "OffSucceeded", "OffByPeer", "OffUnknown"};
inline constexpr std::array<std::string_view, 3> kCustomEventNames = {"Cursor", "Clear", "Exit"};
inline constexpr std::array<std::string_view, 2> kSwitchUuidActionNames = {"Check", "Consume"};
// "Clear" is index 1 here and also in kCustomEventNames, but the two name different types.
inline constexpr std::array<std::string_view, 4> kTrustedDeviceCommandNames = {
    "List", "Clear", "Remove", "Renew"};
inline constexpr std::array<std::string_view, 2> kTrustedDeviceReplyNames = {"Done", "Devices"};
inline constexpr std::array<std::string_view, 2> kResultNames = {"Ok", "Err"};

}  // namespace zvk_common::ipc_data
