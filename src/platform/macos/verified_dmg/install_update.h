#pragma once
// The last step of an update: copy the new bundle out of the verified disk
// image into a private staging directory, check it, back up the launchd
// property lists, and start the install script that swaps the bundle and
// restarts the jobs (with rollback) as a detached root process.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libs/zvk_common/src/base/error.h"
#include "src/platform/macos/verified_dmg/install_script.h"

namespace vodozarezuv::platform::macos {

struct InstallSetup {
  // True when no user's process reports an active remote connection. All
  // three functions are required.
  std::function<bool()> no_active_session;
  // The users with a graphical session: ascending, never empty.
  std::function<std::vector<std::uint32_t>()> gui_session_users;
  // The installed bundle's name, taken at the start and once more before the
  // script is rendered.
  std::function<std::string()> bundle_name = [] { return std::string("Pelmora"); };
  // Prefix of every fixed path (the installed bundle, the launchd
  // directories, the temporary-directory templates, the failure marker, the
  // script's interpreter); empty except in tests.
  std::string root;
  // The install script's waits, and the pause before the last look for an
  // active session; tests make them small.
  InstallScriptWaits script_waits;
  std::chrono::milliseconds session_recheck_delay{3000};
};

// Success once the install script has been started; the error's text says
// which check refused the update.
zvk_common::Result<void> install_update_from_dmg(const std::string& dmg_path, const std::string& expected_version,
                                                 const InstallSetup& setup);

}  // namespace vodozarezuv::platform::macos
