#pragma once
// Where the system keeps its files. Every path is formed afresh from the
// current application name, so a name set by the custom-client settings
// applies to every later call.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/zvk_common/src/base/guarded.h"

namespace zvk_common::config {

inline constexpr std::string_view kDefaultAppName = "Pelmora";
inline constexpr std::string_view kDefaultOrgId = "net.pelmora.app";

// APP_NAME_CELL and ORG_ID_CELL, created on first use.
RwGuarded<std::string>& app_name();
RwGuarded<std::string>& org_id();

std::string app_name_value();
std::string org_id_value();

// The path of the name inside the configuration directory; an empty name gives
// the directory with a trailing "/", a name beginning with "/" replaces it.
// Empty without a home directory.
std::string configuration_directory(std::string_view name);

// ".toml" appended to the final file name (a.b becomes a.b.toml); a path whose
// last component is not an ordinary name is returned unchanged.
std::string toml_file_name(std::string_view path);

// The TOML file of a record: "" Config, "2" Config2, "_local", "_hwcodec".
std::string config_file_for_suffix(std::string_view suffix);

std::string log_directory();

// "/tmp/<app>-service" for "_service" and "_uinput_*", else "/tmp/<app>-<uid>".
std::string ipc_parent_dir(std::uint32_t uid, std::string_view postfix);

// The socket path of one of this process's channels.
std::string ipc_socket_path(std::string_view postfix);

}  // namespace zvk_common::config
