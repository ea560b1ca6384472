// The daemon as its clients meet it: SyncConfig reads a second from 1, 16 and
// 256 concurrent connections beside a raw echo over the same kind of socket,
// one client's reads while other processes flood the socket with
// connect/close loops (as root, the daemon's own user, and as uid 65534)
// beside the same reads on an idle daemon, the time from exec to a listening
// socket, and the idle resident memory.
//
// Needs root (the peer check admits root only) and runs the daemon in a mount
// namespace of its own with a fresh /tmp, so it never meets an installed one.
// The daemon admits only its siblings, so this program copies itself and the
// daemon into one directory and runs again from there.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <grp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/zvk_common/src/locations/locations.h"
#include "src/ipc/connection.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace data = zvk_common::ipc_data::data;
using zvk_common::ipc_data::Data;

constexpr const char* kSiblingMarker = "ZVK_BENCH_DAEMON_DIR";

pid_t spawn(const std::string& path) {
  pid_t pid = -1;
  std::string p = path;
  char* argv[] = {p.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Whether something accepts on the socket path.
bool accepts(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool wait_listening(const std::string& path, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!accepts(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

std::string daemon_path() { return std::string(std::getenv(kSiblingMarker)) + "/service"; }
std::string socket_path() { return zvk_common::config::ipc_socket_path("_service"); }

pid_t g_shared_daemon = -1;

// The daemon every read benchmark talks to, started once.
pid_t shared_daemon() {
  if (g_shared_daemon <= 0) {
    g_shared_daemon = spawn(daemon_path());
    if (!wait_listening(socket_path(), std::chrono::seconds(20))) {
      std::fprintf(stderr, "the daemon did not start\n");
      std::exit(1);
    }
  }
  return g_shared_daemon;
}

// From exec to a socket that accepts, for a daemon of its own each time. It
// runs first, before the shared daemon holds the socket.
void BM_ExecToListening(benchmark::State& state) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = spawn(daemon_path());
    bool ok = wait_listening(socket_path(), std::chrono::seconds(20));
    auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    stop(pid);
    if (!ok) {
      state.SkipWithError("the daemon did not start");
      break;
    }
  }
}
BENCHMARK(BM_ExecToListening)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// One echo peer per benchmark run: it answers every frame with the bytes it
// got, so the baseline pays the socket and the wake-ups but no service work.
void BM_RawEcho(benchmark::State& state) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread echo([fd = sv[1]] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      if (::write(fd, buf, static_cast<std::size_t>(n)) != n) break;
    }
    ::close(fd);
  });
  const std::string request = std::string(1, '\x6C') + R"({"t":"SyncConfig","c":null})";
  char reply[4096];
  for (auto _ : state) {
    if (::write(sv[0], request.data(), request.size()) != static_cast<ssize_t>(request.size())) break;
    std::size_t got = 0;
    while (got < request.size()) {
      ssize_t n = ::read(sv[0], reply, sizeof reply);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(sv[0]);
  echo.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawEcho)->UseRealTime();

// Each iteration: every client sends one read and waits for its pair.
void BM_SyncConfigRead(benchmark::State& state) {
  shared_daemon();
  const int clients = static_cast<int>(state.range(0));
  asio::io_context io(1);
  std::vector<std::optional<vodozarezuv::ipc::IpcConnection>> conns(static_cast<std::size_t>(clients));
  bool failed = false;
  for (auto& c : conns) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto conn = co_await vodozarezuv::ipc::connect_ipc(socket_path(), 10000);
      if (conn) c.emplace(std::move(*conn));
      else failed = true;
    }, asio::detached);
  }
  io.run();
  if (failed) {
    state.SkipWithError("connect failed");
    return;
  }
  const Data request{data::SyncConfig{}};
  for (auto _ : state) {
    io.restart();
    for (auto& c : conns) {
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        if (!co_await c->send(request)) failed = true;
        auto reply = co_await c->next();
        if (!reply || !*reply || !(*reply)->is<data::SyncConfig>()) failed = true;
      }, asio::detached);
    }
    io.run();
    if (failed) {
      state.SkipWithError("a read was not answered");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * clients);
}
BENCHMARK(BM_SyncConfigRead)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

// Processes that connect and close as fast as they can until killed, each as
// the given user; a bounded flood, since the benchmark kills them.
std::vector<pid_t> start_flood(uid_t uid, int processes) {
  std::vector<pid_t> out;
  const std::string path = socket_path();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  for (int i = 0; i < processes; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
        ::_exit(1);
      for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        ::close(fd);
      }
    }
    if (pid > 0) out.push_back(pid);
  }
  return out;
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// One client's reads, each on the same connection, while four processes of
// the given user (-1: none, the idle case) flood the socket. The counter
// daemon_fds_max is the most descriptors the daemon held during the run.
void BM_SyncConfigReadUnderFlood(benchmark::State& state) {
  const pid_t daemon = shared_daemon();
  const long who = state.range(0);
  // Connected before the flood starts: a flood that fills the listen queue
  // keeps every new connection out, whatever the daemon does.
  // A queue still full of an earlier flood's connections refuses new ones,
  // so a connection counts once its first read is answered.
  asio::io_context io(1);
  std::optional<vodozarezuv::ipc::IpcConnection> conn;
  bool failed = true;
  const Data first{data::SyncConfig{}};
  for (int attempt = 0; attempt < 50 && failed; ++attempt) {
    io.restart();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto c = co_await vodozarezuv::ipc::connect_ipc(socket_path(), 10000);
      if (!c) co_return;
      if (!co_await c->send(first)) co_return;
      auto reply = co_await c->next_timeout(10000);
      if (!reply || !*reply || !(*reply)->is<data::SyncConfig>()) co_return;
      conn.emplace(std::move(*c));
      failed = false;
    }, asio::detached);
    io.run();
    if (failed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  std::vector<pid_t> flood = who >= 0 ? start_flood(static_cast<uid_t>(who), 4) : std::vector<pid_t>{};
  std::atomic<bool> done{false};
  std::atomic<std::size_t> fds_max{0};
  std::thread sampler([&] {
    while (!done.load()) {
      std::size_t n = open_descriptors(daemon);
      if (n > fds_max.load()) fds_max = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the flood is under way

  const Data request{data::SyncConfig{}};
  for (auto _ : state) {
    if (failed) break;
    io.restart();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      if (!co_await conn->send(request)) failed = true;
      auto reply = co_await conn->next_timeout(10000);
      if (!reply || !*reply || !(*reply)->is<data::SyncConfig>()) failed = true;
    }, asio::detached);
    io.run();
  }
  for (pid_t p : flood) stop(p);
  done = true;
  sampler.join();
  if (failed) state.SkipWithError("a read was not answered");
  state.counters["daemon_fds_max"] = static_cast<double>(fds_max.load());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncConfigReadUnderFlood)
    ->ArgName("flood_uid")
    ->Arg(-1)
    ->Arg(0)
    ->Arg(65534)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

double resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
  return 0;
}

// Resident memory of the shared daemon, idle after the read benchmarks
// (rss_after_load_MiB), and of a fresh daemon idle after its first read
// (rss_MiB). The fresh one is started once the shared one is gone.
void BM_IdleResidentMemory(benchmark::State& state) {
  double after_load = 0, fresh = 0;
  for (auto _ : state) {
    if (g_shared_daemon > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      after_load = resident_kib(g_shared_daemon);
      stop(g_shared_daemon);
      g_shared_daemon = -1;
    }
    pid_t pid = shared_daemon();
    asio::io_context io(1);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto conn = co_await vodozarezuv::ipc::connect_ipc(socket_path(), 10000);
      if (!conn) co_return;
      co_await conn->send(Data{data::SyncConfig{}});
      co_await conn->next_timeout(10000);
    }, asio::detached);
    io.run();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fresh = resident_kib(pid);
  }
  state.counters["rss_MiB"] = fresh / 1024.0;
  if (after_load > 0) state.counters["rss_after_load_MiB"] = after_load / 1024.0;
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1);

// Copies the daemon and this program into one fresh directory and runs this
// program again from there, inside a mount namespace with its own /tmp.
[[noreturn]] void rerun_beside_daemon(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_daemon needs root: the daemon admits only root peers\n");
    std::exit(1);
  }
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
    std::perror("private /tmp");
    std::exit(1);
  }
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path service = self.parent_path().parent_path() / "service" / "service";
  const fs::path dir = "/tmp/bench-daemon";
  const fs::path home = "/tmp/bench-home";
  fs::create_directories(dir);
  fs::create_directories(home);
  fs::permissions(dir, fs::perms(0755));
  fs::copy_file(service, dir / "service");
  fs::copy_file(self, dir / "service.bench");
  ::setenv(kSiblingMarker, dir.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  std::string again = (dir / "service.bench").string();
  argv[0] = again.data();
  (void)argc;
  ::execv(argv[0], argv);
  std::perror("exec");
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv(kSiblingMarker)) rerun_beside_daemon(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop(g_shared_daemon);
  return 0;
}
