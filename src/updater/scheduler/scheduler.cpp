/*
 * Drives unattended updates from a detached thread: a start delay, a wait for any failure marker,
 * then endless cycles that each return the pause before the next. A cycle first asks whether a
 * remote session is active, then under a file lock checks the options, refreshes the update
 * address, resolves the signed release, downloads the image and hands it to the installer. Errors
 * travel up as text and are logged in one place, where they become a pause. Clock, sleep, user
 * queries, address refresh and trust come in through the setup.
 */
#include "src/updater/scheduler/scheduler.h"

#include <pthread.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <optional>

#include "libs/platform/posix/thread_name.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "libs/zvk_common/src/log/log.h"
#include "src/platform/macos/verified_dmg/install_update.h"
#include "src/session/gui_users.h"
#include "src/updater/active_session/active_session.h"
#include "src/updater/release/address.h"
#include "src/updater/release/resolve.h"
#include "src/updater/scheduler/update_files.h"

namespace vodozarezuv::updater {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kTarget = "vodozarezuv::updater";

constexpr auto kStartDelay = 30s;
constexpr auto kActiveSessionPause = 600s;
constexpr auto kAfterAttemptPause = 1800s;  // after an error and after a launched install alike
// One day, used when updates are switched off, the app name is not the stock one or no address is
// known.
constexpr auto kNothingToDoPause = 86400s;

constexpr const char* kStockAppName = "Norvanta";
constexpr const char* kLockFile = "/var/run/norvanta-update.lock";
constexpr const char* kFailureMarker = "/var/root/.norvantaupdate_failed";

// How a cycle that got past the active-session gate ended: the pause it
// asks for, or the error it failed with.
using CycleEnd = std::expected<std::chrono::seconds, std::string>;

// Ends the whole process, not just the update thread.
[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "fatal: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

// A failed removal is only logged, so it does not change how the cycle ends.
void remove_download_dir(const std::string& dir) {
  if (auto removed = remove_tree(dir); !removed)
    LOG_WARN(kTarget, "[root-update] Failed to remove temp dir {}: {}", dir, removed.error().text());
}

// Steps from the lock to the install. The lock is released when this
// returns, whichever way.
CycleEnd update_under_lock(const SchedulerSetup& setup) {
  // Taken before anything else, so the options, the cleanup and the install all happen under the
  // same lock.
  auto lock = UpdateLock::acquire(setup.root + kLockFile);
  if (!lock) return std::unexpected(lock.error().text());

  // Read anew in each cycle, so a change needs no restart, but after a skipped cycle it is noticed
  // only when the day-long pause is over.
  if (zvk_common::config::read_option("allow-auto-update") != "Y") {
    LOG_INFO(kTarget, "[root-update] Auto update is disabled, skipping.");
    return kNothingToDoPause;
  }
  if (zvk_common::config::app_name_value() != kStockAppName) {
    LOG_INFO(kTarget, "[root-update] Custom client detected, skipping stock update.");
    return kNothingToDoPause;
  }

  remove_stale_temp_dirs(setup.root + "/tmp", setup.now());

  setup.refresh_update_url();
  // Copies the address out of the guard, so the cell is not held during the network work that
  // follows.
  const std::string address = update_url_cell().with([](const std::string& url) { return url; });
  if (address.empty()) {
    LOG_INFO(kTarget, "[root-update] No update available.");
    return kNothingToDoPause;
  }

  auto update = release::resolve_signed_update(address, release::this_machine_artifact(), *setup.trust, setup.client);
  if (!update) return std::unexpected(update.error().text());
  LOG_INFO(kTarget, "[root-update] New version: {}, downloading from {}", update->version, update->url);

  // The address from the metadata is checked against the trust once more, right before anything is
  // fetched from it.
  if (!release::check_update_url_allowlist(update->url, *setup.trust))
    return std::unexpected("[root-update] URL failed allowlist check: " + update->url);

  auto artifact = download::download_update_artifact(update->url, update->file_name, update->size, update->sha256,
                                                     setup.client);
  if (!artifact) return std::unexpected(artifact.error().text());
  LOG_INFO(kTarget, "[root-update] Downloaded and verified at {}", artifact->target);

  // A session may have begun during the download, so the question from the start of the cycle is
  // asked again. This ends as an error and therefore waits 1800 s, not the 600 s of the first
  // gate.
  if (!setup.no_active_session()) {
    remove_download_dir(artifact->directory);
    return std::unexpected(std::string("[root-update] Active session started during download, deferring update."));
  }

  platform::macos::InstallSetup install;
  // The installer receives the query itself rather than the answer just obtained, so it can ask at
  // a moment of its own choosing.
  install.no_active_session = setup.no_active_session;
  install.gui_session_users = setup.gui_session_users;
  install.bundle_name = zvk_common::config::app_bundle_name;
  install.root = setup.root;
  auto installed = platform::macos::install_update_from_dmg(artifact->target, update->version, install);
  // Done before the result is looked at, so the image is removed after success and failure alike.
  remove_download_dir(artifact->directory);
  if (!installed) return std::unexpected(installed.error().text());
  return kAfterAttemptPause;
}

// Nothing may unwind out of a thread's start function into the C library.
void* update_thread_main(void*) {
  try {
    auto_update_thread_start();
  } catch (...) {
    LOG_ERROR(kTarget, "[root-update] Auto-update thread ended: {}",
              zvk_common::exception_text(std::current_exception()));
  }
  return nullptr;
}

}  // namespace

// The root stays empty, so the fixed paths are used as they stand, and the client options keep
// their defaults. The trust pointer refers to an object that is never destroyed, so copies of the
// setup may keep it.
SchedulerSetup service_scheduler_setup() {
  SchedulerSetup setup;
  setup.now = [] { return std::chrono::system_clock::now(); };
  setup.sleep = full_sleep;
  setup.no_active_session = [] { return no_active_session(); };
  setup.gui_session_users = [] { return ipc::gui_session_users(); };
  setup.refresh_update_url = refresh_update_url;
  setup.trust = &release::builtin_release_trust();
  return setup;
}

// Allocated once and never freed, so the detached update thread can still use it while the process
// exits.
zvk_common::Guarded<std::string>& update_url_cell() {
  static auto& cell = *new zvk_common::Guarded<std::string>("update_url_cell lock is poisoned");
  return cell;
}

void refresh_update_url() {
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception&) {
    fatal("Failed building the Runtime");
  }
  asio::co_spawn(
      *runtime,
      []() -> asio::awaitable<void> {
        update_url_cell().with([](std::string& url) { url.clear(); });
        co_return;
      },
      [](std::exception_ptr ep) {
        if (ep) LOG_ERROR(kTarget, "[root-update] Failed to refresh the update address: {}", zvk_common::exception_text(ep));
      });
  // Returns once the coroutine is done and no work is left, so the cell is already up to date when
  // the caller reads it.
  runtime->run();
}

void scheduler_start(const SchedulerSetup& setup) {
  LOG_INFO(kTarget, "[root-update] Auto-update scheduler thread started.");
  setup.sleep(kStartDelay);

  const std::string marker = setup.root + kFailureMarker;
  auto wait = failure_marker_wait(marker, setup.now());
  // Without a value there is nothing to wait for, and the marker path is left untouched.
  if (!wait) return;
  // A wait of zero skips the sleep but still deletes the marker below. The logged number drops
  // fractions: 90.7 s is shown as 90.
  if (*wait > 0ns) {
    LOG_INFO(kTarget, "[root-update] Previous update failed; retrying in {} seconds.",
             std::chrono::duration_cast<std::chrono::seconds>(*wait).count());
    setup.sleep(*wait);
  }
  clear_failure_marker(marker);
}

std::chrono::seconds run_update_cycle(const SchedulerSetup& setup) {
  LOG_INFO(kTarget, "[root-update] Running scheduled update check...");
  if (!setup.no_active_session()) {
    LOG_INFO(kTarget, "[root-update] Active session in progress, retrying in 10 min.");
    return kActiveSessionPause;
  }
  // A placeholder: either the assignment or the handler replaces it before it is read.
  CycleEnd end = std::unexpected(std::string());
  try {
    end = update_under_lock(setup);
  } catch (...) {
    // One failed cycle does not end the scheduler.
    end = std::unexpected(zvk_common::exception_text(std::current_exception()));
  }
  if (end) return *end;
  LOG_ERROR(kTarget, "[root-update] Update check failed: {}", end.error());
  return kAfterAttemptPause;
}

void auto_update_scheduler(const SchedulerSetup& setup) {
  scheduler_start(setup);
  // The pause starts when a cycle ends, so the time between two checks is the pause plus however
  // long the cycle took.
  for (;;) setup.sleep(run_update_cycle(setup));
}

void auto_update_thread_start() {
  // A thread without its name updates all the same.
  (void)::platform::set_current_thread_name(kAutoUpdateThreadName);
  auto_update_scheduler(service_scheduler_setup());
}

bool start_auto_update_thread() {
  pthread_t thread;
  // The call returns its error code instead of setting errno, so rc is what gets turned into text.
  if (int rc = ::pthread_create(&thread, nullptr, update_thread_main, nullptr); rc != 0) {
    LOG_ERROR(kTarget, "[root-update] Failed to start scheduler thread: {}", zvk_common::IoError::from_errno(rc).message);
    return false;
  }
  ::pthread_detach(thread);
  return true;
}

void full_sleep(std::chrono::nanoseconds length) {
  if (length <= 0ns) return;
  // Splits the length into whole seconds and the rest: 1.5 s becomes 1 s and 500000000 ns. After a
  // signal the sleep resumes with the time that was left; another error ends it.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(length);
  timespec request{static_cast<time_t>(seconds.count()), static_cast<long>((length - seconds).count())};
  timespec remaining{};
  while (::nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

}  // namespace vodozarezuv::updater
