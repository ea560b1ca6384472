// 64-byte round trips through a Tcp TransportStream (one envelope out with
// stream_send_message, the echo back with stream_next_timeout), beside the
// bare TCP framed link carrying the same bytes, in one run. Counter
// "vs_bare" is the stream's round-trip rate over the bare link's (goal: 0.8
// or more).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <thread>

#include "libs/zvk_common/src/envelope/envelope.h"
#include "libs/zvk_common/src/stream/stream.h"

namespace {

namespace asio = boost::asio;
namespace zs = zvk_common::stream;
namespace zt = zvk_common::tcp;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// A NumberedTextList whose encoding is 64 bytes.
zvk_common::envelope::ServerEnvelope message() {
  // With one-byte tags and lengths, the number takes 2 bytes and the text 2 + 58 = 60. The
  // payload's own tag and length add 2 more, giving 64. Changing the text length changes the frame
  // size.
  zvk_common::envelope::NumberedTextList list;
  list.number = 1;
  list.texts.push_back(std::string(58, 'x'));
  zvk_common::envelope::ServerEnvelope e;
  e.payload = list;
  return e;
}

asio::awaitable<void> echo_frames(zt::TcpFramedLink& link) {
  for (;;) {
    auto frame = co_await link.recv();
    // An error and an empty result both end the echo. The reference taken below points into this
    // coroutine's own frame, so it stays valid while the send is awaited.
    if (!frame || !*frame) co_return;
    auto& bytes = **frame;
    auto sent = co_await link.send(bytes);
    if (!sent) co_return;
  }
}

// A connected client and echo server. The server runs on its own thread, while client_io is left
// for the caller to run. The contexts are declared first so that they are destroyed after the
// links that use them.
struct Pair {
  asio::io_context client_io, server_io;
  std::optional<zt::TcpFramedLink> client;
  std::unique_ptr<zt::TcpFramedLink> server;
  std::thread server_thread;

  Pair() {
    // Port 0 lets the system pick a free port. The listening socket queues the connection, so one
    // thread can connect first and accept afterwards.
    tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket c(client_io);
    c.connect(acceptor.local_endpoint());
    tcp::socket s = acceptor.accept();
    // Without no_delay, small writes could be held back to be merged, and the round trip would
    // measure that wait.
    c.set_option(tcp::no_delay(true));
    s.set_option(tcp::no_delay(true));
    auto cl = c.local_endpoint();
    auto sl = s.local_endpoint();
    client.emplace(zt::ByteStream(std::move(c)), cl);
    server = std::make_unique<zt::TcpFramedLink>(zt::ByteStream(std::move(s)), sl);
    asio::co_spawn(server_io, echo_frames(*server), asio::detached);
    server_thread = std::thread([this] { server_io.run(); });
  }
  ~Pair() {
    // The echo coroutine normally still waits in recv, so the context must be stopped before the
    // join. The thread has to be joined before the members it uses go away.
    server_io.stop();
    server_thread.join();
  }
};

// Nanoseconds per round trip of the bare link.
double bare_ns(const zvk_common::tcp::Bytes& bytes, int rounds) {
  Pair p;
  double ns = 0;
  auto body = [&]() -> asio::awaitable<void> {
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      auto sent = co_await p.client->send(bytes);
      auto back = co_await p.client->recv();
      if (!sent || !back || !*back) break;
    }
    ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
  };
  asio::co_spawn(p.client_io, body(), asio::detached);
  p.client_io.run();
  return ns;
}

void BM_StreamRoundTrip64(benchmark::State& state) {
  const auto envelope = message();
  // The bare link sends these finished bytes, whereas the stream is handed the envelope on each
  // round.
  const auto bytes = *zvk_common::envelope::write_server_envelope(envelope);
  Pair p;
  // This empties p.client, so the bare measurement builds a Pair of its own. The stream still
  // depends on p.client_io and is declared after p, so it is destroyed first.
  zs::TransportStream stream(zs::TransportStream::Tcp{std::move(*p.client)});
  std::int64_t rounds = 0;
  Clock::duration spent{};
  auto body = [&]() -> asio::awaitable<void> {
    auto start = Clock::now();
    for (auto _ : state) {
      auto sent = co_await zs::stream_send_message(stream, envelope);
      // The timeout turns a missing echo into a failed round trip instead of an endless wait.
      auto back = co_await zs::stream_next_timeout(stream, 5000);
      if (!sent || !back || !*back || (*back)->size() != bytes.size()) {
        state.SkipWithError("round trip failed");
        break;
      }
      ++rounds;
    }
    spent = Clock::now() - start;
  };
  asio::co_spawn(p.client_io, body(), asio::detached);
  p.client_io.run();
  stream.release();

  const double stream_ns =
      std::chrono::duration<double, std::nano>(spent).count() / static_cast<double>(std::max<std::int64_t>(rounds, 1));
  const double bare = bare_ns(bytes, static_cast<int>(std::clamp<std::int64_t>(rounds, 1000, 50000)));
  state.counters["frame_bytes"] = static_cast<double>(bytes.size());
  state.counters["bare_us"] = bare / 1000;
  // For example, 20 us for the bare link and 25 us for the stream give 0.8.
  state.counters["vs_bare"] = bare / stream_ns;
}

BENCHMARK(BM_StreamRoundTrip64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
