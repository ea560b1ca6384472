/*
 * Keeps the process-wide activity values behind accessor functions and turns them into the answers
 * a local process asks for. Atomics serve the single numbers and locked lists the per-session
 * data, so session code and readers can run on different threads. Readers copy or reduce a list
 * inside its lock and hand back plain values, so no caller holds a reference into shared data. The
 * text functions at the end query the system and the configured paths afresh on each call.
 */
#include "src/ipc/handler/status.h"

#include "libs/platform/posix/system.h"
#include "libs/platform/posix/utf8.h"
#include "libs/zvk_common/src/config/servers/servers.h"
#include "libs/zvk_common/src/locations/locations.h"

namespace vodozarezuv::ipc {

// Allocated on first use and never freed, so a thread still running while the process exits can go
// on using it. The other accessors follow the same pattern.
std::atomic<std::int64_t>& LAST_CLICK_TIME() {
  static auto& v = *new std::atomic<std::int64_t>(0);
  return v;
}

std::atomic<std::int64_t>& LAST_MOUSE_MOVE_TIME() {
  static auto& v = *new std::atomic<std::int64_t>(0);
  return v;
}

std::atomic<std::uint64_t>& CONTROLLING_SESSION_COUNT() {
  static auto& v = *new std::atomic<std::uint64_t>(0);
  return v;
}

zvk_common::Guarded<std::vector<std::uint32_t>>& CONTROLLED_SESSION_LIST() {
  static auto& v = *new zvk_common::Guarded<std::vector<std::uint32_t>>("CONTROLLED_SESSION_LIST lock is poisoned");
  return v;
}

zvk_common::Guarded<std::vector<VideoConnectionEntry>>& VIDEO_CONNECTION_LIST() {
  static auto& v =
      *new zvk_common::Guarded<std::vector<VideoConnectionEntry>>("VIDEO_CONNECTION_LIST lock is poisoned");
  return v;
}

zvk_common::Guarded<std::vector<RemotePermissionEntry>>& REMOTE_PERMISSION_LIST() {
  static auto& v =
      *new zvk_common::Guarded<std::vector<RemotePermissionEntry>>("REMOTE_PERMISSION_LIST lock is poisoned");
  return v;
}

std::int64_t largest_server_latency() {
  return zvk_common::config::SERVER_LATENCY_MAP().with([](const auto& map) {
    // Starting from no value rather than 0 lets a map holding only negative latencies give a
    // negative result: -1 alone yields -1, not 0.
    std::optional<std::int64_t> largest;
    for (const auto& [host, latency] : map)
      if (!largest || latency >= *largest) largest = latency;
    return largest.value_or(0);
  });
}

std::vector<std::uint32_t> controlled_session_ids() {
  return CONTROLLED_SESSION_LIST().with([](const std::vector<std::uint32_t>& ids) { return ids; });
}

bool has_no_active_connections() {
  // The list lock is released before the counter is read, so the two directions are not one
  // snapshot.
  if (!controlled_session_ids().empty()) return false;
  return CONTROLLING_SESSION_COUNT().load(std::memory_order_acquire) == 0;
}

std::uint64_t video_connection_count() {
  return VIDEO_CONNECTION_LIST().with([](const std::vector<VideoConnectionEntry>& list) {
    std::uint64_t n = 0;
    for (const auto& e : list)
      if (!e.marking) ++n;
    return n;
  });
}

std::optional<bool> remote_modify_permission() {
  return REMOTE_PERMISSION_LIST().with([](const std::vector<RemotePermissionEntry>& list) -> std::optional<bool> {
    bool allowed = false;
    for (const auto& e : list) {
      // Only the low two bits count: a stored 5 reads as 1, a refusal.
      const auto state = e.remote_modify & 3u;
      if (state == 1) return false;
      // A permission is only remembered, because a later entry may still refuse: states 2, 0, 1
      // give false, 2, 0 give true, and 0, 3 give nothing.
      if (state == 2) allowed = true;
    }
    if (allowed) return true;
    return std::nullopt;
  });
}

std::string service_user_name() {
  auto entry = ::platform::user_by_uid(::platform::effective_uid());
  if (!entry || entry->name.empty() || !::platform::is_valid_utf8(entry->name)) return "Unknown";
  return entry->name;
}

std::string system_info_text() {
  // A path that is not valid UTF-8 becomes empty, leaving its label with nothing after it.
  auto utf8_or_empty = [](std::string path) { return ::platform::is_valid_utf8(path) ? path : std::string(); };
  return "log_path: " + utf8_or_empty(zvk_common::config::log_directory()) +
         ", config: " + utf8_or_empty(zvk_common::config::config_file_for_suffix("")) +
         ", username: " + service_user_name();
}

}  // namespace vodozarezuv::ipc
