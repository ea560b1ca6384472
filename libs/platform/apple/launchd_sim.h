#pragma once
// A small launchd for the stand-in of launchctl: jobs loaded from XML property
// lists are real processes, each watched by a supervisor process that starts
// it, restarts it under its KeepAlive rule and stops it on boot-out. The job
// table is a directory (the environment variable ZVK_LAUNCHD_SIM_DIR names
// it), one file per job, so every launchctl invocation sees the same jobs.
// Domains: "system", "gui/UID" (not for 0), "user/UID" and the login window's
// "login/ASID". Jobs run as the domain's user.

#include <string>
#include <vector>

namespace platform::apple {

inline constexpr const char* kLaunchdSimDirEnv = "ZVK_LAUNCHD_SIM_DIR";
inline constexpr const char* kLoginWindowAsid = "100008";

// launchctl bootstrap|bootout|load|unload|print|asuser ...; returns the exit
// status and writes to standard output and error as the tool does.
int launchctl_main(const std::vector<std::string>& args);

// open -a APP: starts the bundle's CFBundleExecutable detached.
int open_main(const std::vector<std::string>& args);

}  // namespace platform::apple
