/*
 * Takes a close request through to process exit. handle_close_request() drives the steps in order:
 * stuck keys, privacy mode, then, for a plainly started process, the socket, the relaunch and the
 * terminate message. Two flags, worked out from the command line and cached on first use, choose
 * the steps. A failed socket removal or relaunch is passed over so that the exit is still reached,
 * while malformed arguments, impossible sleep times and an exception from terminate abort the
 * process through fatal().
 */
#include "src/ipc/handler/close.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "libs/platform/apple/application/application.h"
#include "libs/platform/posix/fd.h"
#include "libs/platform/posix/utf8.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "libs/zvk_common/src/log/log.h"
#include "src/ipc/ipc_fs.h"
#include "src/privacy_mode/privacy_mode.h"
#include "src/server/input_service/input_service.h"

extern char** environ;

namespace vodozarezuv::ipc {

namespace {

namespace asio = boost::asio;

constexpr const char* kLogTarget = "vodozarezuv::ipc";
constexpr const char* kInputTarget = "vodozarezuv::server::input_service";

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "fatal: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// The program path and the first argument, as the kernel keeps them.
std::vector<std::string> own_leading_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument ends in a NUL: "app\0--server\0" gives {"app", "--server"}, and an empty
  // argument is kept as an empty string. A file that cannot be read leaves the list empty, which
  // later counts as having no option argument.
  while (start < raw.size() && args.size() < 2) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

const ProcessArgumentFlags& own_flags() {
  // Never freed, so the flags stay usable while std::exit destroys other statics. The UTF-8 check
  // runs on the first call, not at startup.
  static const ProcessArgumentFlags& flags = *new ProcessArgumentFlags(process_argument_flags(own_leading_arguments()));
  return flags;
}

std::atomic<bool>& stuck_keys_released() {
  static auto& flag = *new std::atomic<bool>(false);
  return flag;
}

// "open" by name through the search path, standard streams inherited, not
// waited for; a failure to start it is ignored.
void start_open(const std::string& bundle_path) {
  // argv needs writable char pointers, so the words live in local strings that outlast the call.
  // "-n" asks for a new instance although this one is still running.
  std::string program = "open", new_instance = "-n", path = bundle_path;
  char* argv[] = {program.data(), new_instance.data(), path.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "open", nullptr, nullptr, argv, environ) != 0)
    LOG_DEBUG(kLogTarget, "Failed to start open for {}", bundle_path);
}

}  // namespace

ProcessArgumentFlags process_argument_flags(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size() && i < 2; ++i)
    if (!::platform::is_valid_utf8(args[i])) fatal("process argument " + std::to_string(i) + " is not valid UTF-8");
  ProcessArgumentFlags flags;
  if (args.size() < 2) {
    flags.has_no_option_argument = true;
    return flags;
  }
  const std::string& first = args[1];
  flags.is_server_process = first == "--server";
  // "", "-v" and "file" all count as no option; "--server" and a bare "--" do not.
  flags.has_no_option_argument = first.size() <= 1 || !first.starts_with("--");
  return flags;
}

bool IS_SERVER_PROCESS() { return own_flags().is_server_process; }
bool HAS_NO_OPTION_ARGUMENT() { return own_flags().has_no_option_argument; }

void release_stuck_keys_at_close() {
  // The exchange tests and sets in one step, so two threads cannot both release. The flag is set
  // first: a second caller may return while the release is still under way.
  if (stuck_keys_released().exchange(true)) return;
  server::input_service::release_stuck_keys(true);
  LOG_INFO(kInputTarget, "fix_key_down_timeout_at_exit");
}

void turn_off_privacy_mode_for_close() {
  privacy_mode::CURRENT_PRIVACY_BACKEND().with([](std::unique_ptr<privacy_mode::PrivacyModeBackend>& backend) {
    if (backend) (void)backend->disable_for(0, std::nullopt);
  });
}

asio::awaitable<void> sleep_seconds(float seconds) {
  // Checked before the cast below, because converting NaN or infinity to an integer count of
  // nanoseconds is undefined.
  if (!std::isfinite(seconds) || seconds < 0) fatal("cannot sleep " + std::to_string(seconds) + " seconds");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
  // as_tuple returns the error code as a value, so a cancelled wait resumes early instead of
  // throwing.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

void terminate_application() {
  try {
    platform::apple::application::terminate(nullptr);
  } catch (const std::exception& e) {
    fatal(std::string("terminate: raised an exception: ") + e.what());
  } catch (...) {
    fatal("terminate: raised an exception");
  }
}

void remove_user_main_socket() {
  const std::string socket = zvk_common::config::ipc_socket_path("");
  const auto slash = socket.rfind('/');
  if (socket.empty() || slash == std::string::npos) return;
  // Any local user can take the directory's name first; through its
  // descriptor a link there is never followed.
  ::platform::ScopedFd dir(ipc_fs::open_dir_no_follow(socket.substr(0, slash)));
  if (dir.get() < 0) return;
  (void)::unlinkat(dir.get(), socket.substr(slash + 1).c_str(), 0);
}

asio::awaitable<void> handle_close_request() {
  LOG_INFO(kLogTarget, "Receive close message");
  release_stuck_keys_at_close();
  if (IS_SERVER_PROCESS()) turn_off_privacy_mode_for_close();
  if (HAS_NO_OPTION_ARGUMENT()) {
    // Removed before the new instance starts, so this process cannot delete a socket that instance
    // has created. The sleeps suspend the coroutine and leave its thread free for other work.
    remove_user_main_socket();
    co_await sleep_seconds(1.5f);
    start_open("/Applications/" + zvk_common::config::app_bundle_name() + ".app");
    co_await sleep_seconds(0.3f);
    terminate_application();
  }
  // Also reached when terminate_application() returns. A parent process sees the status as 255.
  std::exit(-1);
}

}  // namespace vodozarezuv::ipc
