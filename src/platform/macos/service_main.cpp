#include "src/platform/macos/service_main.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "libs/platform/apple/bundle.h"
#include "libs/platform/posix/system.h"
#include "libs/platform/posix/utf8.h"
#include "libs/zvk_common/src/log/log.h"
#include "src/common/custom_client.h"
#include "src/ipc/handler/server.h"
#include "src/ipc/handler/status.h"
#include "src/platform/macos/plists.h"
#include "src/updater/scheduler/scheduler.h"

namespace vodozarezuv::platform::macos {

namespace {

constexpr const char* kLogTarget = "vodozarezuv::platform::macos";

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "fatal: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// The logger writes for as long as its holder lives, so the daemon keeps it
// for the whole process.
zvk_common::log::LoggerHolder& logger_holder() {
  static auto& holder = *new zvk_common::log::LoggerHolder();
  return holder;
}

}  // namespace

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open gives the lowest free number, which is this one.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd) {
      if (opened >= 0) ::close(opened);
      fatal("cannot reopen standard descriptor " + std::to_string(fd) + " on /dev/null");
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

int service_main_entry(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i] ? argv[i] : "";
    if (!::platform::is_valid_utf8(arg)) fatal("argument " + std::to_string(i) + " is not valid UTF-8");
    args.push_back(std::move(arg));
  }

  common::load_custom_client_config();

  if (args.size() >= 2 && args[1] == "--write-plists") {
    if (auto r = write_launchd_plists(); !r) {
      std::fprintf(stderr, "Failed to write plists: %s\n", r.error().text().c_str());
      return 1;
    }
    return 0;
  }

  zvk_common::log::start_file_logger("service", false, logger_holder());
  run_service();
  return 0;
}

void run_service() {
  LOG_INFO(kLogTarget, "Username: {}", service_user_name());
  // Detached; a failure to start it is logged there and the daemon serves without updates.
  updater::start_auto_update_thread();
  zvk_common::Error err = run_ipc_server(ipc::kServicePostfix);
  LOG_ERROR(kLogTarget, "Failed to start ipc_service: {}", err.text());
}

// The status requests of the IPC handler answer with the same name.
std::string service_user_name() { return ipc::service_user_name(); }

zvk_common::Error run_ipc_server(std::string_view postfix) {
  std::optional<ipc::IpcRuntime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception&) {
    fatal("Failed building the Runtime");
  }
  return runtime->run_accept_loop(std::string(postfix));
}

}  // namespace vodozarezuv::platform::macos
