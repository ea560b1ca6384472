// Keyed round trips of 64-byte and 16 KiB frames over a WebSocket link on
// loopback, beside the keyed TCP framed link in the same run. The echo ends
// are in-process Beast and TcpFramedLink servers on threads of their own.
// Counter "vs_tcp_link": the WebSocket link's round-trip rate over the TCP
// link's for the same frame size.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <thread>

#include "bench/link_support.h"
#include "libs/zvk_common/src/tcp/link.h"
#include "libs/zvk_common/src/websocket/link.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace zvk_common;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

using bench_links::connected_pair;
using bench_links::echo_frames;

// Both links and both ends take their cipher from this one key, so a frame sealed at one end opens
// at the other.
zvk_common::tcp::FrameKey key() { return bench_links::frame_key(9); }

// Round trips of the link's frames through an echo, timed over `rounds`.
template <class Link>
asio::awaitable<void> round_trips(Link& link, std::size_t n, int rounds, double& ns_out, bool& ok) {
  std::vector<std::uint8_t> message(n, 5);
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto sent = co_await link.send(message);
    auto back = co_await link.recv();
    // The result of recv has two layers, and both are tested before the size is read through them.
    if (!sent || !back || !*back || (*back)->size() != n) {
      ok = false;
      co_return;
    }
  }
  ns_out = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
  ok = true;
}

// Gives the mean nanoseconds per round trip, or -1 when a round failed. The client runs on the
// calling thread and the echo on its own.
double tcp_link_ns(std::size_t n, int rounds) {
  asio::io_context client_io, server_io;
  tcp::socket server_socket(server_io);
  tcp::socket client_socket = connected_pair(client_io, server_io, server_socket);
  // Read before the sockets are moved into the links, since a moved-from socket has no endpoint to
  // give.
  auto cl = client_socket.local_endpoint(), sl = server_socket.local_endpoint();
  zvk_common::tcp::TcpFramedLink client(zvk_common::tcp::ByteStream(std::move(client_socket)), cl);
  zvk_common::tcp::TcpFramedLink server(zvk_common::tcp::ByteStream(std::move(server_socket)), sl);
  client.set_cipher(zvk_common::tcp::FrameCipher::single_key(key()));
  server.set_cipher(zvk_common::tcp::FrameCipher::single_key(key()));
  // Spawned before the thread starts, because run() returns at once on a context without work.
  asio::co_spawn(server_io, echo_frames(server), asio::detached);
  std::thread t([&] { server_io.run(); });
  double ns = 0;
  bool ok = false;
  asio::co_spawn(client_io, round_trips(client, n, rounds, ns, ok), asio::detached);
  client_io.run();
  // The echo may still be waiting for another frame, so run() has to be stopped before the join;
  // both come before the server link goes out of scope.
  server_io.stop();
  t.join();
  return ok ? ns : -1;
}

// The server side echoes the sealed messages as they are: under one key the
// echo opens at the sender, as the TCP echo's re-sealed frames do.
asio::awaitable<void> ws_echo(beast::websocket::stream<tcp::socket>& ws) {
  auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  ws.binary(true);
  // Each echo goes out as one frame instead of being split at the write buffer's size.
  ws.auto_fragment(false);
  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    auto [wec, m] = co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
    (void)n;
    (void)m;
    if (wec) co_return;
    // async_read appends to the buffer, so without this the second echo would carry the first
    // message as well.
    buffer.consume(buffer.size());
  }
}

// The socket is taken by value so that the coroutine owns it while suspended. A failed handshake
// gives nullopt.
asio::awaitable<std::optional<websocket::WsLink>> ws_client(tcp::socket socket) {
  auto local = socket.local_endpoint();
  websocket::WsStream ws{zvk_common::tcp::ByteStream(std::move(socket))};
  auto [ec] = co_await ws.async_handshake("127.0.0.1", "/ws/id", asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return websocket::WsLink::from_stream(std::move(ws), local);
}

void BM_KeyedWebSocketRoundTrip(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  asio::io_context client_io, server_io;
  tcp::socket server_socket(server_io);
  tcp::socket client_socket = connected_pair(client_io, server_io, server_socket);
  beast::websocket::stream<tcp::socket> server(std::move(server_socket));
  asio::co_spawn(server_io, ws_echo(server), asio::detached);
  std::thread t([&] { server_io.run(); });

  std::optional<websocket::WsLink> link;
  // An exception also ends here with an empty optional, so the check below covers it too.
  asio::co_spawn(client_io, ws_client(std::move(client_socket)),
                 [&](std::exception_ptr, std::optional<websocket::WsLink> l) { link = std::move(l); });
  client_io.run();
  if (!link) {
    state.SkipWithError("handshake failed");
    server_io.stop();
    // Destroying a thread that is still joinable terminates the process, so this early exit joins
    // as well.
    t.join();
    return;
  }
  link->set_cipher(zvk_common::tcp::FrameCipher::single_key(key()));
  std::vector<std::uint8_t> message(n, 5);
  std::int64_t rounds = 0;
  Clock::duration spent{};
  // The coroutine reads its captures through this closure, which therefore has to stay alive until
  // the second client_io.run() returns.
  auto body = [&]() -> asio::awaitable<void> {
    auto start = Clock::now();
    // The timed loop sits inside the coroutine, so the handshake and setup stay out of the
    // measurement.
    for (auto _ : state) {
      auto sent = co_await link->send(message);
      auto back = co_await link->recv();
      if (!sent || !back || !*back || (*back)->size() != n) {
        state.SkipWithError("round trip failed");
        break;
      }
      ++rounds;
    }
    spent = Clock::now() - start;
  };
  // The first run() ended for lack of work and left the context stopped; without restart the next
  // run() would return without running the body.
  client_io.restart();
  asio::co_spawn(client_io, body(), asio::detached);
  client_io.run();
  server_io.stop();
  t.join();

  // At least one round is assumed, so a failure in the first one does not divide by zero.
  double ws_ns = std::chrono::duration<double, std::nano>(spent).count() / static_cast<double>(std::max<std::int64_t>(rounds, 1));
  // Runs after the WebSocket server thread has been joined, so the two links don't compete. 50
  // rounds become 200, and a million become 20000.
  double tcp_ns = tcp_link_ns(n, static_cast<int>(std::clamp<std::int64_t>(rounds, 200, 20000)));
  // Each round carries the payload both ways: 64-byte frames count 128 bytes.
  state.SetBytesProcessed(rounds * static_cast<std::int64_t>(2 * n));
  state.counters["tcp_link_us"] = tcp_ns / 1000;
  // Times are inverse to rates, so TCP goes on top: 20000 ns against 25000 ns gives 0.8.
  state.counters["vs_tcp_link"] = tcp_ns / ws_ns;
}

// Real time is used because the echo works on another thread, which the calling thread's CPU time
// would miss.
BENCHMARK(BM_KeyedWebSocketRoundTrip)->Arg(64)->Arg(16 * 1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
