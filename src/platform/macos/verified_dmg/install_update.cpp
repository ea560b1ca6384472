/*
 * Prepares an application update from a disk image and leaves the actual swap to a detached shell
 * script. The bundle is copied from the image into a fresh staging directory, where its tree,
 * identifier and version are checked; the two launchd property lists are backed up beside it, and
 * the script is rendered from these same paths. Checks for an active session are repeated between
 * the steps, since one may begin while they run. The script goes on working from the staging
 * directory, so a successful return must leave that directory in place.
 */
#include "src/platform/macos/verified_dmg/install_update.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "libs/platform/apple/tools.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "libs/zvk_common/src/log/log.h"
#include "src/platform/macos/verified_dmg/install_script.h"
#include "src/platform/macos/verified_dmg/verified_dmg.h"

// POSIX leaves this declaration to the program. The script inherits the environment of the calling
// process through it.
extern char** environ;

namespace vodozarezuv::platform::macos {

namespace {

constexpr const char* kLogTarget = "vodozarezuv::platform::macos";
// Copying a whole bundle can take long, so it gets a limit of its own; the other tool runs here
// leave the limit to the runner.
constexpr auto kCopyTimeout = std::chrono::minutes(30);

using zvk_common::fail;
using zvk_common::Result;
namespace dmg = verified_dmg;

// A failure is only logged, so that callers can still return the error that made them give up. The
// error_code overload keeps remove_all from throwing on a file system error.
void remove_staging(const std::string& staging) {
  std::error_code ec;
  std::filesystem::remove_all(staging, ec);
  if (ec) LOG_WARN(kLogTarget, "[root-update] Failed to remove temp dir {}: {}", staging, ec.message());
}

// Returns success only when every byte was written and the descriptor closed without error, since
// a shortened script could still run up to the point where it was cut.
Result<void> write_script(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(dmg::os_error_text(errno));
  std::size_t done = 0;
  // One write may take only part of the text, so the loop goes on from the count done so far. An
  // interrupted call is repeated; a return of zero ends the loop as an error, as it could
  // otherwise spin forever.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The close below may change errno, so the cause is saved first.
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return n < 0 ? fail(dmg::os_error_text(e)) : fail("failed to write whole buffer");
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return fail(dmg::os_error_text(errno));
  return {};
}

// The script outlives the daemon it stops: it gets a process group of its own
// (so the daemon's job teardown does not take it along), the null device as
// its standard streams, default signal handling and no inherited mask.
Result<void> launch_detached(const std::string& interpreter, const std::string& script) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child the leader of a new group whose id is its own pid.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t all, none;
  sigfillset(&all);
  // The handling of these two signals cannot be changed, and asking for it can make the spawn
  // fail.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // The argument array needs writable strings, so both are copied into locals that live until the
  // spawn returns.
  std::string arg0 = interpreter, arg1 = script;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, interpreter.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted. Success says only that
  // the process was started; the script's own outcome is not awaited.
  if (rc != 0) return fail(dmg::os_error_text(rc));
  return {};
}

// Builds the word list for the script's loop over users: the texts "0" and "501" become "0 501".
// An empty list gives an empty string, which the renderer refuses.
std::string join_uids(const std::vector<std::uint32_t>& uids) {
  std::string out;
  for (const auto& text : dmg::format_uid_list(uids)) {
    if (!out.empty()) out += ' ';
    out += text;
  }
  return out;
}

// Organisation id + "." + application name, the stem of the launchd labels
// and property-list names. The same as the property-list writer's; kept here
// so the installer does not pull in the IPC handler that module links.
std::string full_identifier() {
  return zvk_common::config::org_id_value() + "." + zvk_common::config::app_name_value();
}

}  // namespace

// Success means that the script was launched, not that the update is installed. Until then the
// installed bundle and the property lists are only read, so an error return leaves the
// installation as it was.
Result<void> install_update_from_dmg(const std::string& dmg_path, const std::string& expected_version,
                                     const InstallSetup& setup) {
  if (!setup.no_active_session || !setup.gui_session_users || !setup.bundle_name)
    return fail("[root-update] installer set-up is incomplete");
  const std::string& root = setup.root;
  std::string app_name = zvk_common::config::app_name_value();
  std::string bundle_name = setup.bundle_name();
  if (auto ok = dmg::validate_app_name(app_name); !ok) return ok;
  // These go into the script unquoted; refuse them before any command runs.
  if (!root.empty() && !is_plain_path(root)) return fail("[root-update] refusing unsafe install root: " + root);
  if (!dmg::validate_app_name(bundle_name)) return fail("[root-update] refusing unsafe bundle name: " + bundle_name);

  auto& tools = ::platform::apple::tool_runner();
  auto made = tools.run("/usr/bin/mktemp", {"-d", root + "/tmp/.norvantaupdate-root-XXXXXX"});
  if (!made) return fail(made.error());
  if (std::string bad = dmg::utf8_error(made->out); !bad.empty())
    return fail("[root-update] mktemp output error: " + bad);
  std::string staging = dmg::trim(made->out);
  // An empty path must stop here, because the paths built from it below would otherwise start at
  // the file system root.
  if (staging.empty()) return fail("[root-update] Failed to create temp directory");
  while (::chmod(staging.c_str(), 0700) != 0) {
    if (errno != EINTR) return fail(dmg::os_error_text(errno));
  }

  // With organisation id "net.pelmora.app" and application name "Pelmora" the daemon's list is
  // named net.pelmora.app.Pelmora_service.plist.
  std::string full_id = full_identifier();
  std::string daemon_plist = root + "/Library/LaunchDaemons/" + full_id + "_service.plist";
  std::string agent_plist = root + "/Library/LaunchAgents/" + full_id + "_server.plist";
  LOG_INFO(kLogTarget, "[root-update] Starting silent root update from {}", dmg_path);

  // Asked before the image is mounted, so a busy machine is spared the long copy.
  if (!setup.no_active_session()) return fail("[root-update] Active session detected, deferring update.");
  struct stat st{};
  if (::stat(staging.c_str(), &st) != 0) return fail("[root-update] Temp directory does not exist: " + staging);

  std::string installed = root + "/Applications/" + bundle_name + ".app";
  std::string staged = staging + "/" + bundle_name + ".app";
  {
    // The enclosing block limits the life of the mount. The checks after it read the staged copy,
    // which no longer depends on the image.
    auto mount = dmg::mount_update_dmg(dmg_path, root);
    if (!mount) return std::unexpected(mount.error());
    std::string in_image = mount->mount_dir() + "/" + bundle_name + ".app";
    auto copied = tools.run("/usr/bin/ditto", {in_image, staged}, kCopyTimeout);
    Result<void> copy_result;
    if (!copied) {
      copy_result = fail(copied.error());
    } else if (copied->exit_status != 0 || copied->timed_out) {
      copy_result = fail("Failed to copy application from " + in_image + " to " + staged + ": " +
                         dmg::exit_status_text(*copied));
    } else if (::stat(staged.c_str(), &st) != 0) {
      copy_result = fail("Copy operation failed - destination not found at " + staged);
    }
    if (!copy_result) return copy_result;  // the mount goes first, whatever the copy gave
  }
  LOG_INFO(kLogTarget, "[root-update] DMG extracted to {}", staging);

  if (auto ok = dmg::check_bundle_tree(staged); !ok) return ok;
  auto installed_id = dmg::read_bundle_plist_value(installed);
  if (!installed_id) return std::unexpected(installed_id.error());
  auto staged_id = dmg::read_bundle_plist_value(staged);
  if (!staged_id) return std::unexpected(staged_id.error());
  // The image must hold the same application as the one installed, so a bundle with another
  // identifier is refused even if its version matches.
  if (*installed_id != *staged_id) return fail("[root-update] candidate bundle identifier mismatch");

  auto version = dmg::staged_bundle_version(staged + "/Contents/Info.plist");
  if (!version) {
    remove_staging(staging);
    return std::unexpected(version.error());
  }
  if (*version != expected_version) {
    remove_staging(staging);
    return fail("[root-update] staged bundle version mismatch: expected " + expected_version + ", found " + *version);
  }

  // An update never starts while an earlier update's recovery copy is there.
  for (const std::string& path : {installed + ".bak", installed + ".failed-update"}) {
    // lstat does not follow links, so even a dangling link at this path counts as a leftover. Only
    // ENOENT proves the path free; any other error ends the update too.
    if (::lstat(path.c_str(), &st) == 0) {
      remove_staging(staging);
      return fail("[root-update] stale application recovery path requires inspection: " + path);
    }
    if (errno != ENOENT) {
      // Removing the staging directory can overwrite errno, so it is kept for the message.
      int e = errno;
      remove_staging(staging);
      return fail(dmg::os_error_text(e));
    }
  }

  std::string daemon_bak = staging + "/daemon_plist.bak";
  std::string agent_bak = staging + "/agent_plist.bak";
  // The backups are taken while the old lists are still in place, since the script has the new
  // binary write over them.
  if (auto ok = dmg::copy_plist_file(daemon_plist, daemon_bak); !ok) return ok;
  if (auto ok = dmg::copy_plist_file(agent_plist, agent_bak); !ok) return ok;

  std::string staged_service = staged + "/Contents/MacOS/service";
  if (::stat(staged_service.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("[root-update] staged service binary is missing: " + staged_service);

  // The copy alone may take up to half an hour, so the answer from before it is out of date.
  if (!setup.no_active_session()) {
    remove_staging(staging);
    return fail("[root-update] Active session detected after extraction, deferring update.");
  }
  // The pause catches a session that was just being set up during the previous check.
  std::this_thread::sleep_for(setup.session_recheck_delay);
  if (!setup.no_active_session()) return fail("[root-update] active session started before update launch");

  // This snapshot is fixed into the script's text and compared with a fresh answer just before the
  // launch.
  auto users = setup.gui_session_users();
  InstallScriptValues values;
  values.agent_plist = agent_plist;
  values.uids = join_uids(users);
  values.agent_label = full_id + "_server";
  values.app_name = app_name;
  values.bundle_name = setup.bundle_name();
  values.daemon_label = full_id + "_service";
  values.daemon_plist = daemon_plist;
  values.staging = staging;
  values.app_path = installed;
  values.daemon_bak = daemon_bak;
  values.agent_bak = agent_bak;
  values.staged_app = staged;
  values.root = root;
  values.waits = setup.script_waits;
  std::string script_path = staging + "/norvanta_update.sh";
  auto script = render_install_script(values);
  if (!script) return std::unexpected(script.error());
  if (auto ok = write_script(script_path, *script); !ok) return ok;

  auto chmod = tools.run("/bin/chmod", {"+x", script_path});
  if (!chmod) return fail(chmod.error());
  if (chmod->exit_status != 0 || chmod->timed_out)
    return fail("[root-update] failed to make update script executable: " + dmg::exit_status_text(*chmod));

  // The script would restart agents for the users listed earlier, so a login or logout since then
  // makes it stale. The lists are compared in order, and a mere reordering also counts as a
  // change.
  if (setup.gui_session_users() != users) return fail("[root-update] GUI session set changed before update launch");
  if (!setup.no_active_session()) return fail("[root-update] active session started before update launch");

  // The interpreter is looked up under the root as well, which lets a test put its own in place of
  // bash.
  if (auto ok = launch_detached(root + "/bin/bash", script_path); !ok) return ok;
  LOG_INFO(kLogTarget, "[root-update] Update script launched.");
  return {};
}

}  // namespace vodozarezuv::platform::macos
