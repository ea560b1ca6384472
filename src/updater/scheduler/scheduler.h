#pragma once
// The unattended self-update of the installed bundle: a thread of its own
// that waits after start, honours the marker of a rolled-back update and then
// checks for an update in cycles forever. One cycle is a function of its own
// that gives the pause before the next, so every branch runs in virtual time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libs/zvk_common/src/base/guarded.h"
#include "src/updater/download/download.h"
#include "src/updater/release/trust.h"

namespace vodozarezuv::updater {

inline constexpr const char* kAutoUpdateThreadName = "norvanta-auto-update";

// What a scheduler works with. The service's own is service_scheduler_setup();
// tests replace the clock, the sleeper, the user queries, the address
// refresh, the release trust and where the fixed paths lie.
struct SchedulerSetup {
  // Put before every fixed path (lock file, failure marker, /tmp of the
  // stale directories, the installer's paths); empty in the service.
  std::string root;
  // The wall clock that file ages are measured against.
  std::function<std::chrono::system_clock::time_point()> now;
  // Sleeps the whole length, whatever interrupts it.
  std::function<void(std::chrono::nanoseconds)> sleep;
  // True when no user's process reports an active remote connection.
  std::function<bool()> no_active_session;
  // The users with a graphical session, for the installer.
  std::function<std::vector<std::uint32_t>()> gui_session_users;
  // Brings update_url_cell up to date.
  std::function<void()> refresh_update_url;
  // Who signs releases and where they are published.
  const release::ReleaseTrust* trust = nullptr;
  // How the strict HTTPS client reaches the release host.
  download::StrictClientOptions client;
};

// The daemon's setup: the real clock and sleep, the real queries, the
// build's release trust.
SchedulerSetup service_scheduler_setup();

// The update address, empty until a refresh finds one.
zvk_common::Guarded<std::string>& update_url_cell();

// Refreshes the update address on a short-lived runtime of its own. This
// system has no source of release addresses: the address becomes empty.
void refresh_update_url();

// Thread start, before the first cycle: logs the start, waits 30 s, then
// waits out and deletes the failure marker.
void scheduler_start(const SchedulerSetup& setup);

// One update check from the active-session gate to the install; gives the
// pause before the next check.
std::chrono::seconds run_update_cycle(const SchedulerSetup& setup);

// scheduler_start, then cycles with their pauses forever.
[[noreturn]] void auto_update_scheduler(const SchedulerSetup& setup);

// The body of the update thread: names the thread and runs the service's
// scheduler.
[[noreturn]] void auto_update_thread_start();

// Starts the update thread detached and does not wait for it. When the
// system cannot create it, logs why and gives false; the service goes on
// without automatic updates.
bool start_auto_update_thread();

// A sleep of the whole length: resumed after every interruption.
void full_sleep(std::chrono::nanoseconds length);

}  // namespace vodozarezuv::updater
