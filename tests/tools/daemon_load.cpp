// daemon_load: drives the daemon's `_service` channel from many connections at
// once, for the load test and the daemon benchmark. It must run as a sibling
// of the daemon (copied beside it under a name whose stem is "service").
//
//   daemon_load [--clients N] [--reads R] [--writes W] [--bad B] [--refused K]
//
// Every client connection reads the pair once, then sends R reads and W writes
// (each write stores the pair it last read with one option of its own
// changed), one request at a time, and checks every reply. B further
// connections each send one frame that is not a message and must be closed
// without a reply; K child processes running as nobody must be turned away.
// Prints one summary line; exit status 0 when every check held.

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zvk_common/src/locations/locations.h"
#include "src/ipc/connection.h"

namespace {

namespace asio = boost::asio;
namespace data = zvk_common::ipc_data::data;
using vodozarezuv::ipc::connect_ipc;
using zvk_common::ipc_data::Data;

struct Settings {
  int clients = 1, reads = 1, writes = 0, bad = 0, refused = 0;
};

struct Tally {
  std::atomic<long> answered{0}, wrong{0}, failed{0}, bad_closed{0}, bad_answered{0};
};

constexpr std::uint64_t kReplyMs = 60000;

asio::awaitable<void> run_client(int id, const Settings& s, const std::string& path, Tally& t) {
  auto conn = co_await connect_ipc(path, 10000);
  if (!conn) {
    std::fprintf(stderr, "client %d: connect: %s\n", id, conn.error().text().c_str());
    t.failed += 1 + s.reads + s.writes;
    co_return;
  }
  std::optional<std::pair<zvk_common::config::Config, zvk_common::config::Config2>> pair;
  const int total = 1 + s.reads + s.writes;
  const int write_every = s.writes > 0 ? (s.reads + s.writes) / s.writes : 0;
  int writes_done = 0;
  for (int n = 0; n < total; ++n) {
    bool write = n > 0 && write_every > 0 && n % write_every == 0 && writes_done < s.writes && pair;
    if (n == total - 1 && writes_done < s.writes && pair) write = true;
    Data request{data::SyncConfig{}};
    if (write) {
      auto p = *pair;
      p.second.options["load-" + std::to_string(id)] = std::to_string(n);
      request = Data{data::SyncConfig{std::move(p)}};
      ++writes_done;
    }
    if (auto sent = co_await conn->send(request); !sent) {
      std::fprintf(stderr, "client %d: send: %s\n", id, sent.error().text().c_str());
      t.failed += total - n;
      co_return;
    }
    auto reply = co_await conn->next_timeout(kReplyMs);
    if (!reply || !*reply) {
      std::fprintf(stderr, "client %d: reply: %s\n", id, reply ? "not a message" : reply.error().text().c_str());
      t.failed += total - n;
      co_return;
    }
    const auto* sync = (*reply)->get<data::SyncConfig>();
    bool ok = sync && (write ? !sync->value.has_value() : sync->value.has_value());
    if (!ok) {
      ++t.wrong;
      continue;
    }
    ++t.answered;
    if (!write) pair = sync->value;
  }
}

asio::awaitable<void> run_bad(const std::string& path, Tally& t) {
  auto conn = co_await connect_ipc(path, 10000);
  if (!conn) {
    ++t.failed;
    co_return;
  }
  std::string_view junk = "this is not a message";
  co_await conn->send_frame(std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()));
  auto reply = co_await conn->next_frame_timeout(kReplyMs);
  if (reply) ++t.bad_answered;
  else if (reply.error().kind == zvk_common::IoKind::TimedOut) ++t.failed;
  else ++t.bad_closed;
}

// A peer the daemon must refuse: the connection is closed before any reply.
int knock_as_nobody(const std::string& path) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
    return 2;
  asio::io_context io;
  auto result = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<int> {
        for (int i = 0; i < 20; ++i) {
          auto conn = co_await connect_ipc(path, 10000);
          if (!conn) co_return 3;
          const Data read{data::SyncConfig{}};
          co_await conn->send(read);
          auto reply = co_await conn->next_timeout(kReplyMs);
          if (reply) co_return 4;  // a refused peer never hears anything
        }
        co_return 0;
      }(),
      asio::use_future);
  io.run();
  return result.get();
}

bool parse_int(std::string_view s, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    int* target = a == "--clients" ? &s.clients : a == "--reads" ? &s.reads : a == "--writes" ? &s.writes
                : a == "--bad" ? &s.bad : a == "--refused" ? &s.refused : nullptr;
    if (!target || !parse_int(argv[i + 1], *target)) {
      std::fputs("usage: daemon_load [--clients N] [--reads R] [--writes W] [--bad B] [--refused K]\n", stderr);
      return 1;
    }
  }
  const std::string path = zvk_common::config::ipc_socket_path("_service");
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<pid_t> knockers;
  for (int k = 0; k < s.refused; ++k) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(knock_as_nobody(path));
    if (pid > 0) knockers.push_back(pid);
  }

  Tally t;
  asio::io_context io(1);
  for (int c = 0; c < s.clients; ++c) asio::co_spawn(io, run_client(c, s, path, t), asio::detached);
  for (int b = 0; b < s.bad; ++b) asio::co_spawn(io, run_bad(path, t), asio::detached);
  io.run();

  int refused_ok = 0;
  for (pid_t pid : knockers) {
    int st = 0;
    if (::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0) ++refused_ok;
  }

  const long expected = static_cast<long>(s.clients) * (1 + s.reads + s.writes);
  std::printf("answered=%ld expected=%ld wrong=%ld failed=%ld bad_closed=%ld bad_answered=%ld refused_ok=%d/%d\n",
              t.answered.load(), expected, t.wrong.load(), t.failed.load(), t.bad_closed.load(),
              t.bad_answered.load(), refused_ok, s.refused);
  bool ok = t.answered == expected && t.wrong == 0 && t.failed == 0 && t.bad_closed == s.bad &&
            t.bad_answered == 0 && refused_ok == s.refused;
  return ok ? 0 : 3;
}
