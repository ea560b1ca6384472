#pragma once
// The executable's roles: "--write-plists" writes the launchd property lists;
// any other command line runs the daemon, which serves `_service`.

#include <string>
#include <string_view>

#include "libs/zvk_common/src/base/error.h"

namespace vodozarezuv::platform::macos {

// Before anything else runs: closed standard descriptors are opened again on
// /dev/null, and a write to a peer that has gone gives an error instead of
// ending the process.
void prepare_process();

// The executable's main; returns the exit status.
int service_main_entry(int argc, char** argv);

// The daemon; returns only when the IPC server could not start.
void run_service();

// The effective user's name, or "Unknown".
std::string service_user_name();

// Builds the single-threaded runtime with its blocking pool and serves the
// channel; returns only with the error that kept the listener from being made.
zvk_common::Error run_ipc_server(std::string_view postfix);

}  // namespace vodozarezuv::platform::macos
