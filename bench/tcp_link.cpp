// Keyed round trips between two TCP framed links on loopback, beside a raw
// TCP echo of the same frame sizes and libsodium sealing and opening the
// same frames, in one run. Counters: "vs_echo" is the link's round-trip rate
// over the raw echo's; "vs_echo_plus_seal" compares the link with the echo
// plus the two seals and two opens each round trip costs.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <thread>

#include "bench/link_support.h"
#include "libs/zvk_common/src/tcp/link.h"

namespace {

namespace asio = boost::asio;
using namespace zvk_common;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

using bench_links::connected_pair;
using bench_links::echo_frames;

// Both links are given this same key, so each can open the frames the other seals.
zvk_common::tcp::FrameKey key() { return bench_links::frame_key(7); }

// Nanoseconds per raw echo round trip of n bytes.
double raw_echo_ns(std::size_t n, int rounds) {
  // The reads and writes below block, so nothing here runs either context; they are needed only to
  // construct the sockets.
  asio::io_context a, b;
  tcp::socket server(b);
  tcp::socket client = connected_pair(a, b, server);
  // The echo thread and the client loop both do exactly `rounds` exchanges, which is what lets the
  // join below return without closing a socket. Each side reads a whole n-byte frame before it
  // writes, so the two never block writing at each other, even at 1 MiB.
  std::thread echo([&] {
    std::vector<std::uint8_t> buf(n);
    for (int i = 0; i < rounds; ++i) {
      asio::read(server, asio::buffer(buf));
      asio::write(server, asio::buffer(buf));
    }
  });
  std::vector<std::uint8_t> out(n, 1), in(n);
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    asio::write(client, asio::buffer(out));
    asio::read(client, asio::buffer(in));
  }
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
  echo.join();
  return ns;
}

// Nanoseconds for two seals and two opens of an n-byte message.
double seal_open_ns(std::size_t n, int rounds) {
  // The sealed form is 16 bytes longer than the message, because crypto_secretbox_easy puts its
  // authentication tag in front of the ciphertext.
  std::vector<std::uint8_t> m(n, 3), c(n + 16), back(n);
  unsigned char k[32] = {7}, nonce[24] = {0};
  auto start = Clock::now();
  // Each pass does one seal and one open. Running rounds * 2 passes but dividing by rounds gives
  // the cost of two of each, as one link round trip needs.
  for (int i = 0; i < rounds * 2; ++i) {
    nonce[0] = static_cast<unsigned char>(i);
    crypto_secretbox_easy(c.data(), m.data(), n, nonce, k);
    benchmark::DoNotOptimize(crypto_secretbox_open_easy(back.data(), c.data(), c.size(), nonce, k));
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
}

void BM_KeyedLinkRoundTrip(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  asio::io_context client_io, server_io;
  tcp::socket server_socket(server_io);
  tcp::socket client_socket = connected_pair(client_io, server_io, server_socket);
  // The endpoints must be read before the sockets are moved into the links.
  auto client_local = client_socket.local_endpoint();
  auto server_local = server_socket.local_endpoint();
  zvk_common::tcp::TcpFramedLink client(zvk_common::tcp::ByteStream(std::move(client_socket)), client_local);
  auto server = std::make_unique<zvk_common::tcp::TcpFramedLink>(zvk_common::tcp::ByteStream(std::move(server_socket)),
                                                                 server_local);
  // Both ciphers are set before either context runs, so no frame can be exchanged without them.
  client.set_cipher(zvk_common::tcp::FrameCipher::single_key(key()));
  server->set_cipher(zvk_common::tcp::FrameCipher::single_key(key()));
  asio::co_spawn(server_io, echo_frames(*server), asio::detached);
  std::thread server_thread([&] { server_io.run(); });

  std::vector<std::uint8_t> message(n, 5);
  std::int64_t rounds = 0;
  Clock::duration spent{};
  // The lambda needs a name: the coroutine reaches its captures through the closure object, which
  // must live until client_io.run() returns.
  auto body = [&]() -> asio::awaitable<void> {
    auto start = Clock::now();
    for (auto _ : state) {
      auto sent = co_await client.send(message);
      auto back = co_await client.recv();
      if (!sent || !back || !*back || (*back)->size() != n) {
        // SkipWithError does not leave the loop by itself, hence the break.
        state.SkipWithError("round trip failed");
        break;
      }
      ++rounds;
    }
    spent = Clock::now() - start;
  };
  asio::co_spawn(client_io, body(), asio::detached);
  client_io.run();
  // The echo coroutine is still waiting for another frame, so run() on the server thread would not
  // return without this stop.
  server_io.stop();
  server_thread.join();

  // The baselines follow the measured count within limits: 12 rounds become 200, and 1000000
  // become 20000.
  const int baseline_rounds = static_cast<int>(std::clamp<std::int64_t>(rounds, 200, 20000));
  double link_ns = std::chrono::duration<double, std::nano>(spent).count() / static_cast<double>(std::max<std::int64_t>(rounds, 1));
  double echo_ns = raw_echo_ns(n, baseline_rounds);
  double seal_ns = seal_open_ns(n, std::min(baseline_rounds, 2000));
  state.SetBytesProcessed(static_cast<std::int64_t>(rounds) * static_cast<std::int64_t>(2 * n));
  state.counters["echo_us"] = echo_ns / 1000;
  state.counters["seal_open_us"] = seal_ns / 1000;
  // A rate ratio is the inverse of the time ratio. With an echo of 20 us, sealing of 10 us and a
  // link trip of 40 us, this counter is 0.5 and the next 0.75.
  state.counters["vs_echo"] = echo_ns / link_ns;
  state.counters["vs_echo_plus_seal"] = (echo_ns + seal_ns) / link_ns;
}

BENCHMARK(BM_KeyedLinkRoundTrip)->Arg(64)->Arg(16 * 1024)->Arg(1024 * 1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
