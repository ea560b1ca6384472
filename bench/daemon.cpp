// The daemon as its clients meet it: SyncConfig reads a second from 1, 16 and
// 256 concurrent connections with an empty and a 100-option configuration,
// each beside a raw echo server (one thread, the same kind of socket, the
// same clients) measured in the same run, with the CPU time each spends per
// reply; one client's reads while other processes flood the socket with
// connect/close loops (as root, the daemon's own user, and as uid 65534)
// beside the same reads on an idle daemon; the time from exec to a listening
// socket; the idle resident memory, and the resident memory 30 s after a
// burst of 256 clients.
//
// Needs root (the peer check admits root only) and runs the daemon in a mount
// namespace of its own with a fresh /tmp, so it never meets an installed one.
// The daemon admits only its siblings, so this program copies itself and the
// daemon into one directory and runs again from there; it opens both before
// the fresh /tmp hides them, so a build under /tmp runs as well.
//
// System calls per reply, from `strace -c -f -p <daemon>` over 4 s of one
// client's reads with 100 options (counts divided by the 1635 replies): the
// socket's recvfrom and sendmsg, the file's openat, newfstatat, one read and
// close, geteuid (the ownership check), one epoll_ctl (the drain posted by
// the worker waking the runtime), then epoll_wait 6.0 and futex 3.3: the
// runtime polls while it looks for the job's result, and under strace, which
// slows every call many times over, the worker's look for the next job runs
// out more often and it sleeps. About 17 in all, none for a timer. The file
// is not parsed when its bytes are unchanged, nor its Config2 text written
// again when neither the record nor the file's trust fields changed. On this
// machine a wake-up of a sleeping thread costs about 38 us (a condition-
// variable round trip between two threads about 76 us); one client's read
// waits on two of them, as the echo's does, because the worker and the
// runtime look for each other's next step before they sleep.
//
// The clients check a reply by its variant tag rather than parse it: with
// 256 connections on one client thread, parsing replies of 100 options kept
// that thread busy and measured the client, not the daemon.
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
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <grp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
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
int g_shared_options = 0;

// The Config2 file the daemon finds at start: `options` options beside a
// legacy trusted-device list; none at all for 0.
void write_config2(int options) {
  const fs::path file = zvk_common::config::config_file_for_suffix("2");
  if (options == 0) {
    fs::remove(file);
    return;
  }
  fs::create_directories(file.parent_path());
  std::string text = "trusted_devices = \"legacy\"\n\n[options]\n";
  for (int i = 0; i < options; ++i)
    text += "option-key-" + std::to_string(i) + " = \"value-" + std::to_string(i * 7) + "\"\n";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
}

// The daemon every read benchmark talks to, started again only when the
// configuration it should hold changes.
pid_t shared_daemon(int options = 0) {
  if (g_shared_daemon > 0 && g_shared_options != options) {
    stop(g_shared_daemon);
    g_shared_daemon = -1;
  }
  if (g_shared_daemon <= 0) {
    write_config2(options);
    g_shared_options = options;
    g_shared_daemon = spawn(daemon_path());
    if (!wait_listening(socket_path(), std::chrono::seconds(20))) {
      std::fprintf(stderr, "the daemon did not start\n");
      std::exit(1);
    }
  }
  return g_shared_daemon;
}

// The raw echo server: another process, one thread, a listening Unix socket;
// it writes back every byte it reads on every connection, so a SyncConfig
// read comes back as itself and the clients check it as they check the
// daemon's reply.
constexpr const char* kEchoMarker = "ZVK_BENCH_ECHO_SOCKET";
std::string echo_path() { return "/tmp/bench-echo.sock"; }
pid_t g_echo = -1;

asio::awaitable<void> echo_connection(asio::local::stream_protocol::socket socket) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

[[noreturn]] void run_echo_server(const std::string& path) {
  asio::io_context io(1);
  ::unlink(path.c_str());
  asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(path));
  acceptor.listen(1024);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (!ec) asio::co_spawn(io, echo_connection(std::move(socket)), asio::detached);
    }
  }, asio::detached);
  io.run();
  std::exit(0);
}

pid_t echo_server() {
  if (g_echo > 0) return g_echo;
  std::string self = std::string(std::getenv(kSiblingMarker)) + "/service.bench";
  std::string marker = std::string(kEchoMarker) + "=" + echo_path();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(marker.data());
  env.push_back(nullptr);
  char* argv[] = {self.data(), nullptr};
  if (::posix_spawn(&g_echo, self.c_str(), nullptr, nullptr, argv, env.data()) != 0) g_echo = -1;
  if (g_echo <= 0 || !wait_listening(echo_path(), std::chrono::seconds(20))) {
    std::fprintf(stderr, "the echo server did not start\n");
    std::exit(1);
  }
  return g_echo;
}

// CPU time of every thread of a process so far, in nanoseconds.
double cpu_ns(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream stat(it->path() / "schedstat");
    double run = 0;
    if (stat >> run) total += run;
  }
  return total;
}

// `n` connections to one socket, each sending a read and waiting for its
// reply once per round, all rounds on one client thread.
struct Clients {
  asio::io_context io{1};
  std::vector<std::optional<vodozarezuv::ipc::IpcConnection>> conns;
  bool failed = false;

  Clients(const std::string& path, int n) : conns(static_cast<std::size_t>(n)) {
    for (auto& c : conns) {
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await vodozarezuv::ipc::connect_ipc(path, 10000);
        if (conn) c.emplace(std::move(*conn));
        else failed = true;
      }, asio::detached);
    }
    io.run();
  }

  // A reply is checked by its variant tag, not parsed: parsing 256 replies
  // of 100 options on this one thread would measure the client's parser, not
  // the server (the echo's replies are the 28-byte request).
  static bool is_sync_config_reply(const zvk_common::bytes_codec::Bytes& frame) {
    constexpr std::string_view kTag = R"({"t":"SyncConfig",)";
    return frame.size() >= kTag.size() && std::equal(kTag.begin(), kTag.end(), frame.begin());
  }

  bool round() {
    static const Data request{data::SyncConfig{}};
    io.restart();
    for (auto& c : conns) {
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        if (!co_await c->send(request)) failed = true;
        auto reply = co_await c->next_frame();
        if (!reply || !is_sync_config_reply(*reply)) failed = true;
      }, asio::detached);
    }
    io.run();
    return !failed;
  }
};

struct Rate {
  double reads_per_s = 0;
  double cpu_us_per_reply = 0;
};

// Rounds for about `seconds` against a server process, with its CPU time.
Rate measure(Clients& clients, pid_t server, double seconds) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_ns(server);
  std::size_t rounds = 0;
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
    if (!clients.round()) return {};
    ++rounds;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double replies = static_cast<double>(rounds * clients.conns.size());
  return {replies / wall, (cpu_ns(server) - cpu_start) / 1000.0 / replies};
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

// Each iteration: every client sends one read and waits for its pair. Beside
// it, in the same run, the echo server with as many clients: vs_echo is the
// daemon's reads a second over the echo's, cpu_us_per_reply the daemon's CPU
// time per reply (all its threads), cpu_vs_echo that over the echo's.
void BM_SyncConfigRead(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int options = static_cast<int>(state.range(1));
  const pid_t daemon = shared_daemon(options);
  const pid_t echo = echo_server();
  Clients to_daemon(socket_path(), clients), to_echo(echo_path(), clients);
  if (to_daemon.failed || to_echo.failed || !to_daemon.round() || !to_echo.round()) {
    state.SkipWithError("connect failed");
    return;
  }
  const Rate baseline = measure(to_echo, echo, 0.5);
  const double cpu_start = cpu_ns(daemon);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!to_daemon.round()) {
      state.SkipWithError("a read was not answered");
      break;
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double replies = static_cast<double>(state.iterations()) * clients;
  const double cpu_us = (cpu_ns(daemon) - cpu_start) / 1000.0 / replies;
  state.SetItemsProcessed(static_cast<std::int64_t>(replies));
  state.counters["echo_reads_per_s"] = baseline.reads_per_s;
  state.counters["vs_echo"] = replies / wall / baseline.reads_per_s;
  state.counters["cpu_us_per_reply"] = cpu_us;
  state.counters["echo_cpu_us_per_reply"] = baseline.cpu_us_per_reply;
  state.counters["cpu_vs_echo"] = cpu_us / baseline.cpu_us_per_reply;
}
BENCHMARK(BM_SyncConfigRead)
    ->ArgNames({"clients", "options"})
    ->ArgsProduct({{1, 16, 256}, {0, 100}})
    ->UseRealTime();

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

// Resident memory of a fresh daemon with 100 options: idle after its first
// read, at the end of a burst of 256 clients reading (connections still
// open), and 30 s after they all closed.
void BM_ResidentAfterBurst(benchmark::State& state) {
  double idle = 0, peak = 0, after = 0;
  for (auto _ : state) {
    stop(g_shared_daemon);
    g_shared_daemon = -1;
    const pid_t daemon = shared_daemon(100);
    {
      Clients one(socket_path(), 1);
      if (one.failed || !one.round()) {
        state.SkipWithError("a read was not answered");
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    idle = resident_kib(daemon);
    {
      Clients burst(socket_path(), 256);
      for (int i = 0; i < 40 && !burst.failed; ++i) burst.round();
      if (burst.failed) {
        state.SkipWithError("a read was not answered");
        return;
      }
      peak = resident_kib(daemon);
    }
    std::this_thread::sleep_for(std::chrono::seconds(30));
    after = resident_kib(daemon);
  }
  state.counters["rss_idle_MiB"] = idle / 1024.0;
  state.counters["rss_burst_MiB"] = peak / 1024.0;
  state.counters["rss_30s_after_MiB"] = after / 1024.0;
  state.counters["after_minus_idle_MiB"] = (after - idle) / 1024.0;
}
BENCHMARK(BM_ResidentAfterBurst)->Iterations(1)->Unit(benchmark::kSecond);

// Copies an open program to `to`, executable.
void copy_from(int fd, const fs::path& to) {
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (out < 0) {
    std::perror(to.c_str());
    std::exit(1);
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 || ::write(out, buf, static_cast<std::size_t>(n)) != n) {
      std::perror(to.c_str());
      std::exit(1);
    }
  }
  ::close(out);
  ::close(fd);
}

// Copies the daemon and this program into one fresh directory and runs this
// program again from there, inside a mount namespace with its own /tmp.
[[noreturn]] void rerun_beside_daemon(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_daemon needs root: the daemon admits only root peers\n");
    std::exit(1);
  }
  // Both programs are opened first: the fresh /tmp hides a build under /tmp.
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path service = self.parent_path().parent_path() / "service" / "service";
  const int self_fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  const int service_fd = ::open(service.c_str(), O_RDONLY | O_CLOEXEC);
  if (self_fd < 0 || service_fd < 0) {
    std::perror(service.c_str());
    std::exit(1);
  }
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
    std::perror("private /tmp");
    std::exit(1);
  }
  const fs::path dir = "/tmp/bench-daemon";
  const fs::path home = "/tmp/bench-home";
  fs::create_directories(dir);
  fs::create_directories(home);
  fs::permissions(dir, fs::perms(0755));
  copy_from(service_fd, dir / "service");
  copy_from(self_fd, dir / "service.bench");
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
  if (const char* echo = std::getenv(kEchoMarker)) run_echo_server(echo);
  if (!std::getenv(kSiblingMarker)) rerun_beside_daemon(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop(g_shared_daemon);
  stop(g_echo);
  return 0;
}
