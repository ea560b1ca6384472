// Request and reply of a 200-byte frame over an IpcConnection, beside a raw
// Unix-socket echo of the same bytes. Both echo from a second thread; the
// ratio of the two is what matters (goal: the IPC round trip within 2x).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <thread>
#include <vector>

#include "src/ipc/connection.h"

namespace {

namespace asio = boost::asio;
using vodozarezuv::ipc::IpcConnection;
using vodozarezuv::ipc::IpcSocket;

// The raw echo sends no length, so both of its ends rely on this one size to know where a message
// stops.
constexpr std::size_t kFrameSize = 200;

// The returned socket owns fd and closes it when destroyed, so callers must not close it
// themselves. It also refers to io, which has to outlive it.
IpcSocket adopt(asio::io_context& io, int fd) {
  IpcSocket socket(io);
  socket.assign(asio::local::stream_protocol(), fd);
  socket.non_blocking(true);
  return socket;
}

// The connection is taken by value so that it lives in the coroutine's own frame; a reference to
// the caller's temporary would dangle. When no further frame comes the task returns, leaving its
// io.run() without work.
asio::awaitable<void> echo_frames(IpcConnection conn) {
  for (;;) {
    auto frame = co_await conn.next_frame();
    if (!frame) co_return;
    if (!co_await conn.send_frame(*frame)) co_return;
  }
}

// The connection stays with the caller, which keeps it alive until io.run() has returned. Leaving
// early on an error also lets that run() return.
asio::awaitable<void> ping(IpcConnection& conn, benchmark::State& state) {
  const std::vector<std::uint8_t> payload(kFrameSize, 'x');
  for (auto _ : state) {
    if (!co_await conn.send_frame(payload)) {
      state.SkipWithError("send failed");
      co_return;
    }
    auto reply = co_await conn.next_frame();
    if (!reply || reply->size() != kFrameSize) {
      state.SkipWithError("receive failed");
      co_return;
    }
    benchmark::DoNotOptimize(reply->data());
  }
}

void BM_IpcConnectionRoundTrip(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread server([fd = fds[1]] {
    asio::io_context io;
    asio::co_spawn(io, echo_frames(IpcConnection(adopt(io, fd))), asio::detached);
    io.run();
  });
  {
    asio::io_context io;
    // Declared after io, so it is destroyed first. The block must close before the join, or the
    // echo task would wait for another frame and the join would hang.
    IpcConnection conn(adopt(io, fds[0]));
    asio::co_spawn(io, ping(conn, state), asio::detached);
    io.run();
  }  // closing our end ends the echo task
  server.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameSize * 2));
}

// A stream socket may move fewer bytes than asked: if 120 of 200 arrive, the next call asks for 80
// at buf + 120. End of stream or an error gives false.
bool full_io(int fd, char* buf, std::size_t n, bool write_side) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = write_side ? ::write(fd, buf + done, n - done) : ::read(fd, buf + done, n - done);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

void BM_RawUnixSocketEcho(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread server([fd = fds[1]] {
    char buf[kFrameSize];
    while (full_io(fd, buf, kFrameSize, false) && full_io(fd, buf, kFrameSize, true)) {
    }
    ::close(fd);
  });
  char out[kFrameSize], in[kFrameSize];
  std::memset(out, 'x', sizeof out);
  for (auto _ : state) {
    if (!full_io(fds[0], out, kFrameSize, true) || !full_io(fds[0], in, kFrameSize, false)) {
      state.SkipWithError("echo failed");
      break;
    }
    benchmark::DoNotOptimize(in);
  }
  ::close(fds[0]);
  server.join();
  // Each pass carries the payload out and back, so 200 bytes count as 400.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameSize * 2));
}

// Wall time is used because part of each round trip runs on the echo thread while this one waits,
// which its own CPU time would not show.
BENCHMARK(BM_RawUnixSocketEcho)->UseRealTime();
BENCHMARK(BM_IpcConnectionRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
