#pragma once
// Facts about the host that local processes ask for: where it logs and keeps
// its configuration, its online state, the last remote click or mouse move,
// and the sessions active in either direction. The host's session side keeps
// the values; the handler reads them and stores only the controlling-session
// count.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/zvk_common/src/base/guarded.h"

namespace vodozarezuv::ipc {

std::atomic<std::int64_t>& LAST_CLICK_TIME();
std::atomic<std::int64_t>& LAST_MOUSE_MOVE_TIME();
std::atomic<std::uint64_t>& CONTROLLING_SESSION_COUNT();

// One id per session in which this host is controlled.
zvk_common::Guarded<std::vector<std::uint32_t>>& CONTROLLED_SESSION_LIST();

// A video connection counts while its marking is false.
struct VideoConnectionEntry {
  bool marking = false;
};
zvk_common::Guarded<std::vector<VideoConnectionEntry>>& VIDEO_CONNECTION_LIST();

// The remote-modify state of a session: 1 refused, 2 allowed, 0 and 3 not set.
struct RemotePermissionEntry {
  std::uint8_t remote_modify = 0;  // two bits
};
zvk_common::Guarded<std::vector<RemotePermissionEntry>>& REMOTE_PERMISSION_LIST();

// The largest latency of SERVER_LATENCY_MAP, 0 when it is empty.
std::int64_t largest_server_latency();
std::vector<std::uint32_t> controlled_session_ids();
bool has_no_active_connections();
std::uint64_t video_connection_count();
// A refusal anywhere wins; else a permission; else nothing.
std::optional<bool> remote_modify_permission();

// The effective user's name, or "Unknown".
std::string service_user_name();
// "log_path: ..., config: ..., username: ...".
std::string system_info_text();

}  // namespace vodozarezuv::ipc
