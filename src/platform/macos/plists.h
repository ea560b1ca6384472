#pragma once
// The launchd property lists of the daemon and of the per-user agent, rendered
// from the templates the executable carries, and the identity helpers that the
// installer uses for the launchd labels.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/zvk_common/src/base/error.h"

namespace vodozarezuv::platform::macos {

// Organisation id + "." + application name, each read at the moment of the call.
std::string app_full_identifier();

// The bundle identifier of the bundle that contains this executable, or none.
std::optional<std::string> main_bundle_identifier();

// The bytes of the carried file with that relative path (compared component by
// component), or none.
std::optional<std::span<const unsigned char>> embedded_resource(std::string_view relative_path);

// The text with the template's names rewritten for the installed application.
std::string correct_app_name(std::string_view text);

// Writes the bytes to the path through a temporary file beside it ("<path>.tmp.<pid>"),
// final mode 0644 whatever the umask, flushed before it is renamed over the target.
// A leftover temporary of this process fails the write and is removed.
[[nodiscard]] zvk_common::IoResult<void> write_file_atomically(const std::string& path,
                                                            std::span<const unsigned char> bytes);
[[nodiscard]] zvk_common::IoResult<void> write_file_atomically(const std::string& path, std::string_view text);

// Renders both templates, then writes the daemon's list into daemon_dir and the
// agent's into agent_dir (each a directory path ending in "/").
[[nodiscard]] zvk_common::Result<void> write_launchd_plists_to(const std::string& daemon_dir, const std::string& agent_dir);

// write_launchd_plists_to("/Library/LaunchDaemons/", "/Library/LaunchAgents/").
[[nodiscard]] zvk_common::Result<void> write_launchd_plists();

}  // namespace vodozarezuv::platform::macos
