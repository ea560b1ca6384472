/*
 * Holds the option maps and the lists of known keys, and implements layered reading and writing of
 * options. A read takes the first layer that has the key, in the order override, stored, default.
 * A write changes the stored layer alone, and just where its value could show: not under an
 * override, and not when it repeats the default. Maps with a write hook feed the lock-free
 * snapshot used by read_option, effective_options and builtin_option_value; the other maps are
 * read under their own locks.
 */
#include "libs/zvk_common/src/config/options.h"

#include "libs/zvk_common/src/config/option_tables.h"
#include "libs/zvk_common/src/config/store.h"

namespace zvk_common::config {

namespace {

// The maps are not deleted, so references to them remain valid during shutdown.
OptionMap& make_map(const char* message) { return *new OptionMap(message); }

// The maps that look-ups read keep the option snapshot in step.
OptionMap& make_read_map(const char* message, OptionMap::WriteHook hook) {
  auto& m = *new OptionMap(message);
  // Set before the accessor hands out the reference, so no caller can write to the map without the
  // snapshot being updated.
  m.set_write_hook(hook);
  return m;
}

// Returns a copy, which may outlive the map or snapshot it came from. A key with empty text is a
// hit and differs from nullopt.
std::optional<std::string> find_in(const StringMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

}  // namespace

OptionMap& DEFAULT_OPTION_MAP() {
  static auto& m = make_read_map("DEFAULT_OPTION_MAP lock is poisoned", option_cell_hook_default);
  return m;
}
OptionMap& OVERRIDE_OPTION_MAP() {
  static auto& m = make_read_map("OVERRIDE_OPTION_MAP lock is poisoned", option_cell_hook_override);
  return m;
}
OptionMap& DEFAULT_DISPLAY_MAP() {
  static auto& m = make_map("DEFAULT_DISPLAY_MAP lock is poisoned");
  return m;
}
OptionMap& OVERRIDE_DISPLAY_MAP() {
  static auto& m = make_map("OVERRIDE_DISPLAY_MAP lock is poisoned");
  return m;
}
// Has no hook because the snapshot has no local tables; local look-ups lock this map and the
// override map through lookup_layered_option.
OptionMap& DEFAULT_LOCAL_MAP() {
  static auto& m = make_map("DEFAULT_LOCAL_MAP lock is poisoned");
  return m;
}
OptionMap& OVERRIDE_LOCAL_MAP() {
  static auto& m = make_map("OVERRIDE_LOCAL_MAP lock is poisoned");
  return m;
}
OptionMap& BUILTIN_OPTION_MAP() {
  static auto& m = make_read_map("BUILTIN_OPTION_MAP lock is poisoned", option_cell_hook_builtin);
  return m;
}
OptionMap& CUSTOM_TOP_LEVEL_MAP() {
  static auto& m = make_map("CUSTOM_TOP_LEVEL_MAP lock is poisoned");
  return m;
}

RwGuarded<std::string>& APP_BUNDLE_NAME_CELL() {
  static auto& cell = *new RwGuarded<std::string>("APP_BUNDLE_NAME_CELL lock is poisoned", std::string("Pelmora"));
  return cell;
}

std::string app_bundle_name() { return APP_BUNDLE_NAME_CELL().copy(); }

// The length is part of the type, here and in the lists below: a key too many doesn't compile,
// while a key too few leaves an empty entry at the end. Change the number together with the list,
// in the header as well.
const std::array<std::string_view, 29> DISPLAY_SETTING_KEYS = {
    "view_only", "show_monitors_toolbar", "collapse_toolbar", "show_remote_cursor", "follow_remote_cursor",
    "follow_remote_window", "zoom-cursor", "show_quality_monitor", "disable_audio", "enable-file-copy-paste",
    "disable_clipboard", "lock_after_session_end", "privacy_mode", "touch-mode", "i444", "reverse_mouse_wheel",
    "swap-left-right-mouse", "displays_as_individual_windows", "use_all_my_displays_for_the_remote_session",
    "view_style", "terminal-persistent", "scroll_style", "edge-scroll-edge-thickness", "image_quality",
    "custom_image_quality", "custom-fps", "codec-preference", "sync-init-clipboard", "trackpad-speed"};

// Names such as "theme" and "lang" are also the keys in the local settings file, so renaming one
// would leave entries stored under the old name unread.
const std::array<std::string_view, 49> LOCAL_SETTING_KEYS = {
    "theme", "lang", "enable-confirm-closing-tabs", "enable-open-new-connections-in-tabs", "use-texture-render",
    "allow-d3d-render", "sync-ab-with-recent-sessions", "sync-ab-tags", "filter-ab-by-intersection",
    "remote-menubar-drag-left", "remote-menubar-drag-right", "hideAbTagsPanel", "remoteMenubarState",
    "peer-sorting", "peer-tab-index", "peer-tab-order", "peer-tab-visible", "peer-card-ui-type", "current-ab-name",
    "disable-floating-window", "floating-window-size", "floating-window-untouchable",
    "floating-window-transparency", "floating-window-svg", "keep-screen-on", "keep-awake-during-outgoing-sessions",
    "disable-group-panel", "disable-discovery-panel", "pre-elevate-service", "allow-remote-cm-modification",
    "allow-sync-clipboard-between-sessions", "enable-check-update", "printer-incomming-job-action",
    "allow-printer-auto-print", "printer-selected-name", "allow-auto-record-outgoing", "hide-recording-button",
    "video-save-directory", "enable-tcp-punch", "enable-udp-punch", "enable-ipv6-punch", "enable-port-forward-mux",
    "enable-webrtc", "relay-fallback-delay", "touch-mode", "show-virtual-mouse", "show-virtual-joystick",
    // The front end's choice of HTTP client for its own requests.
    "use-toolkit-http-client", "allow-ask-for-note"};

const std::array<std::string_view, 62> SERVER_SETTING_KEYS = {
    "access-mode", "enable-keyboard", "enable-clipboard", "enable-file-transfer", "enable-camera",
    "enable-terminal", "enable-remote-printer", "enable-audio", "enable-tunnel", "enable-remote-restart",
    "enable-record-session", "enable-block-input", "enable-privacy-mode", "allow-scope-violation-close",
    "allow-scope-violation-alarm", "allow-remote-config-modification", "allow-numeric-one-time-password",
    "enable-lan-discovery", "direct-server", "direct-access-port", "whitelist", "id-whitelist",
    "allow-auto-disconnect", "auto-disconnect-timeout", "allow-only-conn-window-open", "allow-auto-record-incoming",
    "windows-service-video-save-directory", "enable-abr", "allow-remove-wallpaper", "allow-always-software-render",
    "enable-hwcodec", "approve-mode", "verification-method", "temporary-password-length", "proxy-url",
    "proxy-username", "proxy-password", "custom-rendezvous-server", "api-server", "key", "allow-websocket",
    "websocket-port", "preset-address-book-name", "preset-address-book-tag", "preset-address-book-alias",
    "preset-address-book-password", "preset-address-book-note", "preset-device-username", "preset-device-name",
    "preset-note", "enable-directx-capture", "enable-android-software-encoding-half-scale",
    "enable-trusted-devices", "trusted-device-expiration-days", "relay-server", "ice-servers", "disable-udp",
    "allow-insecure-tls-fallback", "keep-awake-during-incoming-sessions", "allow-auto-update",
    "allow-kcp-congestion-control", "allow-webrtc-congestion-control"};

const std::array<std::string_view, 35> BUILTIN_SETTING_KEYS = {
    "display-name", "avatar", "preset-device-group-name", "preset-user-name", "preset-strategy-name",
    "remove-preset-password-warning", "hide-general-settings", "hide-security-settings", "hide-network-settings",
    "hide-server-settings", "hide-proxy-settings", "hide-remote-printer-settings", "hide-websocket-settings",
    "hide-stop-service", "hide-username-on-card", "hide-help-cards", "default-connect-password", "hide-tray",
    "one-way-clipboard-redirection", "allow-logon-screen-password", "allow-deep-link-password",
    "allow-deep-link-server-settings", "one-way-file-transfer", "allow-hostname-as-id", "register-device",
    "hide-powered-by-me", "main-window-always-on-top", "file-transfer-max-files",
    "disable-change-permanent-password", "disable-change-id", "disable-unlock-pin", "use-raw-tcp-for-api",
    "enable-perm-change-in-accept-window", "hide-elevate-button-in-accept-window",
    "allow-command-line-settings-when-settings-disabled"};

// The caller must keep `stored` from changing during the call, for instance by holding its cell's
// lock, since just the two maps are locked here.
std::optional<std::string> lookup_layered_option(OptionMap& first, const StringMap& stored, OptionMap& last,
                                                 const std::string& key) {
  return first.read([&](const StringMap& f) -> std::optional<std::string> {
    auto in_first = f.find(key);
    auto in_stored = stored.find(key);
    // The last map is locked inside the first one's read, before a layer is chosen. The answer
    // thus comes from one moment of both maps, and the iterator into the first stays valid.
    return last.read([&](const StringMap& l) -> std::optional<std::string> {
      // Presence decides, not content: with "it" in the first map and "fr" stored the result is
      // "it", and an empty text in the first map would win as well.
      if (in_first != f.end()) return in_first->second;
      if (in_stored != stored.end()) return in_stored->second;
      if (auto it = l.find(key); it != l.end()) return it->second;
      return std::nullopt;
    });
  });
}

// The look-ups read the option snapshot: the same layers in the same order,
// without a lock (SHARED_CONFIG2 is created first so that its file is loaded).
std::string read_option(const std::string& key) {
  SHARED_CONFIG2();
  return with_option_tables([&](const OptionTables& t) {
    // All three are checked before the search, so a poisoned default table aborts even when the
    // override has the key.
    t.check(kStoredTable);
    t.check(kOverrideTable);
    t.check(kDefaultTable);
    // The text is returned by value; a reference into the snapshot would dangle once the hold
    // ends.
    if (auto v = find_in(*t.override_map, key)) return std::move(*v);
    if (auto v = find_in(*t.stored, key)) return std::move(*v);
    return find_in(*t.default_map, key).value_or(std::string());
  });
}

StringMap effective_options() {
  SHARED_CONFIG2();
  return with_option_tables([&](const OptionTables& t) {
    t.check(kDefaultTable);
    t.check(kStoredTable);
    t.check(kOverrideTable);
    // Built from the weakest layer to the strongest, each overwriting the one before: default
    // "light" and stored "dark" give "dark". For each key the result agrees with read_option.
    StringMap out = *t.default_map;
    for (const auto& [k, v] : *t.stored) out.insert_or_assign(k, v);
    for (const auto& [k, v] : *t.override_map) out.insert_or_assign(k, v);
    return out;
  });
}

// An override blocks the key whatever the value; a default blocks just an equal value. An empty
// value without a matching default passes, so callers that treat empty as removal must test for it
// themselves.
bool option_may_be_stored(OptionMap& first, const std::string& key, OptionMap& last, const std::string& value) {
  if (first.read([&](const StringMap& m) { return m.contains(key); })) return false;
  return !last.read([&](const StringMap& m) {
    auto it = m.find(key);
    return it != m.end() && it->second == value;
  });
}

void write_option(const std::string& key, const std::string& value) {
  // Worked out before the Config2 lock is taken, so the map locks are not requested while it is
  // held.
  const bool storable = option_may_be_stored(OVERRIDE_OPTION_MAP(), key, DEFAULT_OPTION_MAP(), value);
  SHARED_CONFIG2().write([&](Config2& c) {
    // Refused and empty values both end in removal, so the key falls back to its override or
    // default. Without an old entry the file is not written.
    if (!storable || value.empty()) {
      if (remove_option_entry(c.options, key)) store_config2(c);
      return;
    }
    auto it = c.options.find(key);
    // An unchanged value costs no file write.
    if (it != c.options.end() && it->second == value) return;
    c.options.insert_or_assign(key, value);
    store_config2(c);
  });
}

// Replaces the stored options as a whole: a key absent from the argument is dropped. Unlike in
// write_option, an empty value is kept as an entry unless the layers refuse it.
void write_options(StringMap options) {
  std::erase_if(options, [](const auto& entry) {
    return !option_may_be_stored(OVERRIDE_OPTION_MAP(), entry.first, DEFAULT_OPTION_MAP(), entry.second);
  });
  SHARED_CONFIG2().write([&](Config2& c) {
    // Compared after the filtering, so a set that differs from the stored one just by refused
    // entries causes no store.
    if (options == c.options) return;
    c.options = std::move(options);
    store_config2(c);
  });
}

// Gives back the removed value, or nullopt if the key was absent. Callers use this as the sign
// that a store is needed; removing an entry with empty text counts too.
std::optional<std::string> remove_option_entry(StringMap& map, const std::string& key) {
  auto node = map.extract(key);
  if (!node) return std::nullopt;
  return std::move(node.mapped());
}

bool default_setting_equals(const std::string& key, const std::string& value) {
  return DEFAULT_OPTION_MAP().read([&](const StringMap& m) {
    auto it = m.find(key);
    // A key without a default equals nothing, not even the empty text.
    return it != m.end() && it->second == value;
  });
}

// SHARED_CONFIG2 isn't needed first, because the builtin table doesn't come from its file. A
// missing key gives empty text, and poisoning of the other tables has no effect here.
std::string builtin_option_value(const std::string& key) {
  return with_option_tables([&](const OptionTables& t) {
    t.check(kBuiltinTable);
    return find_in(*t.builtin, key).value_or(std::string());
  });
}

// Exactly "Y" counts as on; "y", "1" and a missing key are off.
bool builtin_option_on(const std::string& key) { return builtin_option_value(key) == "Y"; }

}  // namespace zvk_common::config
