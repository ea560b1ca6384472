/*
 * Decides whether the process at the other end of a connected socket may use a protected channel.
 * The user id is tested first, and only a peer that passes has its executable looked up and
 * compared with this process's own. Paths are made canonical before they are compared, and a
 * service channel also accepts a differently named program of the same installation. A lookup that
 * fails counts as a refusal: the helpers return the reason as an error, and the entry point logs
 * it and answers false.
 */
#include "src/ipc/ipc_auth.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "libs/platform/posix/os_error.h"
#include "libs/platform/posix/peer.h"
#include "libs/platform/posix/proc.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/log/throttle.h"
#include "src/ipc/postfix.h"
#include "src/ipc/text.h"

namespace vodozarezuv::ipc::ipc_auth {

namespace {

constexpr const char* kTarget = "vodozarezuv::ipc::ipc_auth";

namespace fs = std::filesystem;

// Shared by every rejection for a bad user id, so that a flood of foreign
// connections writes one record per window.
zvk_common::log::LogThrottle& ipc_reject_throttle() {
  static auto& throttle = *new zvk_common::log::LogThrottle(std::chrono::seconds(5));
  return throttle;
}

// The file name without its last extension, as the sibling rule compares it.
std::string file_stem(const fs::path& p) { return lossy_utf8(p.stem().native()); }

// Only the stem counts, without regard to ASCII case, so "Service.bin" passes as "service".
bool stem_is_installation_name(const fs::path& p, const std::string& app) {
  std::string stem = file_stem(p);
  return equals_ignore_ascii_case(stem, app) || equals_ignore_ascii_case(stem, "service");
}

bool is_sibling(const std::string& peer, const std::string& own) {
  fs::path pp(peer), op(own);
  // A bare file name has no directory to compare, so it cannot be a sibling.
  if (!pp.has_parent_path() || !op.has_parent_path()) return false;
  // The directories go through the same test as files, so one directory reached by two paths still
  // matches through its device and inode.
  if (!same_executable_path(pp.parent_path().string(), op.parent_path().string())) return false;
  const std::string app = zvk_common::config::app_name_value();
  // Both programs must carry an installation name. With the application name "Norvanta",
  // "norvanta" and "service" in one directory are siblings, while "helper" beside them is not.
  return stem_is_installation_name(pp, app) && stem_is_installation_name(op, app);
}

// The executable rule; an error text names the first check that failed.
zvk_common::Result<void> check_executable(const platform::PeerCredentials& peer, std::string_view postfix) {
  const std::string p(postfix);
  // Without a pid there is no executable to look up, so the peer is refused before the pid is
  // dereferenced.
  if (!peer.pid) return zvk_common::fail("Failed to resolve peer pid on ipc channel '" + p + "'");
  auto peer_path = peer_executable_path(*peer.pid);
  if (!peer_path) return std::unexpected(peer_path.error());
  auto own_raw = platform::current_executable_path();
  if (!own_raw) return zvk_common::fail("Failed to resolve current executable path: " + platform::os_error_text(own_raw.error().value()));
  // The peer's path arrives canonical, so this one is resolved too; otherwise a symbolic link in
  // it could make equal programs look different by name.
  auto own = platform::canonical_path(*own_raw);
  if (!own)
    return zvk_common::fail("Failed to canonicalize current executable path '" + *own_raw +
                            "': " + platform::os_error_text(own.error().value()));
  if (same_executable_path(*peer_path, *own)) return {};
  // Tried only after the exact match fails, and only on a service channel; elsewhere the peer must
  // run the very same file.
  if (is_service_postfix(postfix) && is_sibling(*peer_path, *own)) return {};
  return zvk_common::fail(fmt::format(
      "Peer executable path mismatch on ipc channel '{}': peer_pid={}, peer_exe='{}', current_exe='{}'", p,
      *peer.pid, *peer_path, *own));
}

}  // namespace

zvk_common::Result<std::string> peer_executable_path(pid_t pid) {
  auto raw = platform::process_exe_path(pid);
  if (!raw)
    return zvk_common::fail("Failed to query peer process path from pid " + std::to_string(pid) + ": " +
                            platform::os_error_text(raw.error().value()));
  // An empty path comes without a system error, so this message carries the pid alone.
  if (raw->empty()) return zvk_common::fail("Failed to query peer process path from pid " + std::to_string(pid));
  std::string text = lossy_utf8(*raw);
  auto canonical = platform::canonical_path(text);
  if (!canonical)
    return zvk_common::fail("Failed to canonicalize peer executable path '" + text +
                            "': " + platform::os_error_text(canonical.error().value()));
  return *canonical;
}

bool same_executable_path(const std::string& a, const std::string& b) {
  // Compares component by component without touching the disk, so "/a//b" equals "/a/b" even when
  // neither exists.
  if (fs::path(a) == fs::path(b)) return true;
  struct stat sa{}, sb{};
  // Follows symbolic links. If either lookup fails the paths count as different, which leads to a
  // refusal.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // An inode number is unique only within its device, so both must agree; two hard links to one
  // file therefore match.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool authorize_ipc_peer(int socket_fd, std::string_view postfix) {
  const auto peer = platform::peer_credentials(socket_fd);
  const auto console = platform::console_owner_uid();
  // An unknown peer uid is refused, and with no console owner only root passes. Each optional is
  // tested before it is read.
  const bool user_ok = peer.uid && (*peer.uid == 0 || (console && *peer.uid == *console));
  if (!user_ok) {
    // The throttle limits only the log; the connection is refused whether or not a record is
    // written.
    auto [emit, count] = ipc_reject_throttle().tick();
    if (emit)
      LOG_WARN(kTarget, "{}",
               zvk_common::log::with_count(
                   fmt::format("Rejected unauthorized connection on protected service-scoped IPC channel: "
                               "postfix={}, peer_uid={}, active_uid={}",
                               postfix, optional_text(peer.uid), optional_text(console)),
                   count));
    return false;
  }
  // Root gets no exemption here: passing the user test is not enough without a matching
  // executable.
  if (auto checked = check_executable(peer, postfix); !checked) {
    LOG_WARN(kTarget,
             "Rejected unauthorized connection on protected service-scoped IPC channel due to executable "
             "mismatch: postfix={}, peer_pid={}, err={}",
             postfix, optional_text(peer.pid), checked.error().text());
    return false;
  }
  return true;
}

}  // namespace vodozarezuv::ipc::ipc_auth
