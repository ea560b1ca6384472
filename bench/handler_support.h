#pragma once
// Shared by the handler benchmarks: a connection task serving the real
// handler on one end of a socket pair (its own thread and runtime), and the
// raw baseline that moves the same request and reply frames over a plain
// Unix socket, answered from a thread that knows the reply bytes.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "libs/zvk_common/src/bytes_codec/frame_codec.h"
#include "libs/zvk_common/src/ipc_data/data.h"
#include "src/ipc/handler/server.h"

namespace handler_bench {

namespace asio = boost::asio;
using vodozarezuv::ipc::Data;
using vodozarezuv::ipc::IpcConnection;
using vodozarezuv::ipc::IpcSocket;
using Bytes = std::vector<std::uint8_t>;

// A private HOME for the whole run: the handler reads and writes its files there.
inline void private_home() {
  static bool done = [] {
    char dir[] = "/tmp/zvk-bench-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    ::setenv("HOME", dir, 1);
    return true;
  }();
  (void)done;
}

inline IpcSocket adopt(asio::io_context& io, int fd) {
  IpcSocket socket(io);
  socket.assign(asio::local::stream_protocol(), fd);
  socket.non_blocking(true);
  return socket;
}

inline Bytes framed(const std::string& payload) {
  Bytes out;
  const Bytes body(payload.begin(), payload.end());
  if (!zvk_common::bytes_codec::encode_frame(false, body, out)) std::abort();
  return out;
}

// The served handler on fds[1]; the benchmark loop speaks on fds[0].
class ServedHandler {
 public:
  ServedHandler() {
    private_home();
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) std::abort();
    server_ = std::thread([fd = fds_[1]] {
      asio::io_context io;
      vodozarezuv::ipc::BlockingPool pool(2);
      asio::co_spawn(io, vodozarezuv::ipc::serve_ipc_connection(IpcConnection(adopt(io, fd)), "_bench", pool),
                     asio::detached);
      io.run();
    });
  }
  ~ServedHandler() { server_.join(); }
  int client_fd() const { return fds_[0]; }

 private:
  int fds_[2];
  std::thread server_;
};

inline asio::awaitable<void> ask_loop(IpcConnection& conn, benchmark::State& state, Data request) {
  for (auto _ : state) {
    if (!co_await conn.send(request)) {
      state.SkipWithError("send failed");
      co_return;
    }
    auto reply = co_await conn.next();
    if (!reply || !*reply) {
      state.SkipWithError("no reply");
      co_return;
    }
    benchmark::DoNotOptimize(reply->has_value());
  }
}

// The reply's bytes, asked once of the served handler.
inline std::string reply_text(const Data& request) {
  ServedHandler served;
  asio::io_context io;
  std::string text;
  {
    IpcConnection conn(adopt(io, served.client_fd()));
    auto f = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::string> {
          if (!co_await conn.send(request)) co_return std::string();
          auto frame = co_await conn.next_frame();
          if (!frame) co_return std::string();
          co_return std::string(frame->begin(), frame->end());
        },
        asio::use_future);
    io.run();
    text = f.get();
  }
  if (text.empty()) std::abort();
  return text;
}

inline void handler_round_trips(benchmark::State& state, Data request) {
  ServedHandler served;
  {
    asio::io_context io;
    IpcConnection conn(adopt(io, served.client_fd()));
    asio::co_spawn(io, ask_loop(conn, state, std::move(request)), asio::detached);
    io.run();
  }  // closing our end ends the connection task
}

inline bool full_io(int fd, std::uint8_t* buf, std::size_t n, bool write_side) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = write_side ? ::write(fd, buf + done, n - done) : ::read(fd, buf + done, n - done);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// The same frames both ways over a raw socket: the baseline.
inline void raw_exchange(benchmark::State& state, const Data& request) {
  private_home();
  Bytes out = framed(zvk_common::ipc_data::write_data_message(request));
  Bytes answer = framed(reply_text(request));
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::thread server([fd = fds[1], in_size = out.size(), answer]() mutable {
    Bytes in(in_size);
    while (full_io(fd, in.data(), in.size(), false) && full_io(fd, answer.data(), answer.size(), true)) {
    }
    ::close(fd);
  });
  Bytes in(answer.size());
  for (auto _ : state) {
    if (!full_io(fds[0], out.data(), out.size(), true) || !full_io(fds[0], in.data(), in.size(), false)) {
      state.SkipWithError("exchange failed");
      break;
    }
    benchmark::DoNotOptimize(in.data());
  }
  ::close(fds[0]);
  server.join();
  state.counters["reply_bytes"] = static_cast<double>(answer.size());
}

// Registers "BM_RawExchange/<name>" and "BM_Handler/<name>" for one request,
// side by side; each first runs `seed` (which sets up its files once).
inline bool register_pair(const std::string& name, void (*seed)(), Data (*request)()) {
  benchmark::RegisterBenchmark(("BM_RawExchange/" + name).c_str(), [seed, request](benchmark::State& state) {
    seed();
    raw_exchange(state, request());
  })->UseRealTime();
  benchmark::RegisterBenchmark(("BM_Handler/" + name).c_str(), [seed, request](benchmark::State& state) {
    seed();
    handler_round_trips(state, request());
  })->UseRealTime();
  return true;
}

}  // namespace handler_bench
