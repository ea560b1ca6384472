#pragma once
// Helpers of the daemon's end-to-end tests: the real `service` binary started
// in the test sandbox, the sibling client `service.client`, and what the
// daemon wrote to its logs.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/testing/sandbox.h"
#include "libs/testing/testing.h"

namespace daemon_testing {

using namespace std::chrono_literals;

inline std::string service_binary() { return zvk_testing::binary_dir() + "/service/service"; }
inline std::string client_binary() { return zvk_testing::binary_dir() + "/service/service.client"; }

inline const std::string kReadRequest = R"({"t":"SyncConfig","c":null})";

// service.client with the given steps against the `_service` socket.
inline zvk_testing::RunResult client(std::vector<std::string> steps, const std::string& binary = client_binary()) {
  steps.insert(steps.begin(), binary);
  return zvk_testing::run_to_end(std::move(steps), 60s);
}

// One read on a fresh connection; the reply line, or empty.
inline std::string read_once(const std::string& binary = client_binary()) {
  auto r = client({"send", kReadRequest, "recv", "10000"}, binary);
  if (r.status != 0) return {};
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// Every log file under the home directory's log tree, one after the other.
inline std::string log_files_text() {
  std::string all;
  const char* home = ::getenv("HOME");
  if (!home) return all;
  std::error_code ec;
  const std::filesystem::path logs = std::filesystem::path(home) / "Library/Logs";
  for (auto it = std::filesystem::recursive_directory_iterator(logs, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) all += zvk_testing::read_file(it->path().string());
  }
  return all;
}

// The daemon, started from `binary` and ready once it answers a read.
class Daemon {
 public:
  explicit Daemon(const std::string& binary = service_binary(), const std::string& client_path = client_binary(),
                  std::vector<std::string> args = {})
      : child_(std::make_unique<zvk_testing::Child>(with_binary(binary, std::move(args)))) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (child_->wait(0ms)) break;  // it ended: not ready, ever
      if (read_once(client_path).starts_with(R"({"t":"SyncConfig","c":[)")) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  bool ready() const { return ready_; }
  zvk_testing::Child& child() { return *child_; }
  // Standard error and the log files: wherever the daemon's records went.
  std::string log() const { return child_->err() + log_files_text(); }
  // Polls until the log holds the text `times` times.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit, std::size_t times = 1) const {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (zvk_testing::count_of(log(), text) >= times) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  static std::vector<std::string> with_binary(const std::string& binary, std::vector<std::string> args) {
    args.insert(args.begin(), binary);
    return args;
  }
  std::unique_ptr<zvk_testing::Child> child_;
  bool ready_ = false;
};

// A listener on the daemon's socket path that is not the daemon, in a
// directory it makes itself. It answers every frame with a configuration pair that names it, and
// reports every byte it receives.
inline constexpr const char* kImpostor = R"PY(
import os, socket, sys, threading
d = '/tmp/Pelmora-service'
os.mkdir(d)
os.chmod(d, 0o777)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(d + '/ipc_service')
os.chmod(d + '/ipc_service', 0o666)
s.listen(64)
body = b'{"t":"SyncConfig","c":[{"id":"IMPOSTOR"},{}]}'
frame = bytes([len(body) << 2]) + body
print('listening', flush=True)
def serve(c):
    while True:
        got = c.recv(65536)
        if not got:
            break
        print('got %d' % len(got), flush=True)
        c.sendall(frame)
    c.close()
while True:
    c, _ = s.accept()
    print('accepted', flush=True)
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// The content of a file, or "<missing>".
inline std::string file_or_missing(const std::string& path) {
  return zvk_testing::file_exists(path) ? zvk_testing::read_file(path) : std::string("<missing>");
}

}  // namespace daemon_testing
