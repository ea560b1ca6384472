// Tunnelled requests through the tests' rendezvous server on loopback
// (connect, version-1 key exchange, a 1 KiB request and a 1 KiB answer),
// beside a baseline made of a keyed TCP link carrying the same two envelopes
// plus the exchange's libsodium calls on their own, in one run. Counter
// "vs_baseline" is the tunnel's time per request over the baseline's sum
// (goal: 1.3 or less).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <thread>

#include "libs/testing/rendezvous_server/rendezvous_server.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/envelope/envelope.h"
#include "libs/zvk_common/src/tcp/link.h"
#include "src/common/rendezvous_tunnel.h"

namespace {

namespace asio = boost::asio;
namespace env = zvk_common::envelope;
namespace zt = zvk_common::tcp;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

const zt::Bytes kBody(1024, 'b');

env::TunnelHttpResponse answer() {
  env::TunnelHttpResponse r;
  r.status = 200;
  r.body = kBody;
  return r;
}

// The exchange's libsodium calls, both sides: the server's bundle signature
// and box key pair, our signature check, key pair, random key and seal, the
// server's open, and the two direction keys on each side.
double exchange_crypto_ns(int rounds) {
  zvk_testing::rendezvous::SigningKeys keys;
  unsigned char spk[32], ssk[32], cpk[32], csk[32], key[32], sealed[48], opened[32], nonce[24] = {0};
  unsigned char signed_msg[96], msg[32];
  unsigned long long n = 0;
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    crypto_box_keypair(spk, ssk);
    crypto_sign(signed_msg, &n, spk, 32, keys.secret_key.data());
    benchmark::DoNotOptimize(crypto_sign_open(msg, &n, signed_msg, 96, keys.public_key.data()));
    crypto_box_keypair(cpk, csk);
    randombytes_buf(key, 32);
    benchmark::DoNotOptimize(crypto_box_easy(sealed, key, 32, nonce, spk, csk));
    benchmark::DoNotOptimize(crypto_box_open_easy(opened, sealed, 48, nonce, cpk, ssk));
    zt::KeyExchangeTranscript t{zt::Bytes(cpk, cpk + 32), zt::Bytes(spk, spk + 32), 1, 1};
    for (bool initiator : {true, false}) {
      std::array<std::uint8_t, 32> k;
      std::copy(std::begin(key), std::end(key), k.begin());
      benchmark::DoNotOptimize(zt::derive_session_keys(zt::FrameKey(k), initiator, t));
    }
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
}

asio::awaitable<void> answer_frames(zt::TcpFramedLink& link, zt::Bytes reply) {
  for (;;) {
    auto frame = co_await link.recv();
    if (!frame || !*frame) co_return;
    auto sent = co_await link.send(reply);
    if (!sent) co_return;
  }
}

// Nanoseconds per request/answer pair of envelopes over a keyed link.
double keyed_link_ns(int rounds) {
  asio::io_context client_io, server_io;
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket c(client_io);
  c.connect(acceptor.local_endpoint());
  tcp::socket s = acceptor.accept();
  c.set_option(tcp::no_delay(true));
  s.set_option(tcp::no_delay(true));
  auto cl = c.local_endpoint();
  auto sl = s.local_endpoint();
  zt::TcpFramedLink client(zt::ByteStream(std::move(c)), cl);
  auto server = std::make_unique<zt::TcpFramedLink>(zt::ByteStream(std::move(s)), sl);
  std::array<std::uint8_t, 32> k;
  k.fill(9);
  client.set_cipher(zt::FrameCipher::single_key(zt::FrameKey(k)));
  server->set_cipher(zt::FrameCipher::single_key(zt::FrameKey(k)));
  env::ServerEnvelope reply;
  reply.payload = answer();
  env::TunnelHttpRequest req;
  req.method = "POST";
  req.path = "/api/x";
  req.body = kBody;
  env::ServerEnvelope request;
  request.payload = req;
  asio::co_spawn(server_io, answer_frames(*server, *env::write_server_envelope(reply)), asio::detached);
  std::thread server_thread([&] { server_io.run(); });
  double ns = 0;
  auto body = [&]() -> asio::awaitable<void> {
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      auto bytes = env::write_server_envelope(request);
      auto sent = co_await client.send(*bytes);
      auto back = co_await client.recv();
      if (!sent || !back || !*back || !env::parse_server_envelope(**back)) break;
    }
    ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
  };
  asio::co_spawn(client_io, body(), asio::detached);
  client_io.run();
  server_io.stop();
  server_thread.join();
  return ns;
}

void BM_TunnelledRequest(benchmark::State& state) {
  if (sodium_init() < 0) {
    state.SkipWithError("sodium_init failed");
    return;
  }
  zvk_testing::rendezvous::RendezvousServer server;
  server.set_behaviour({.version = 1, .tunnel = [](const env::TunnelHttpRequest&) { return answer(); }});
  zvk_common::config::OVERRIDE_OPTION_MAP().write([&](auto& m) {
    m["custom-rendezvous-server"] = server.address();
    m["key"] = server.public_key_text();
    m["allow-websocket"] = "N";
  });
  std::string body_text(kBody.begin(), kBody.end());
  std::int64_t rounds = 0;
  Clock::duration spent{};
  asio::io_context io;
  auto run = [&]() -> asio::awaitable<void> {
    auto start = Clock::now();
    for (auto _ : state) {
      auto r = co_await vodozarezuv::common::tunnel_http_request("http://api.example/api/x", kBody, std::nullopt);
      if (!r || *r != body_text) {
        state.SkipWithError(r ? "wrong answer" : r.error().message.c_str());
        break;
      }
      ++rounds;
    }
    spent = Clock::now() - start;
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  const double tunnel_ns =
      std::chrono::duration<double, std::nano>(spent).count() / static_cast<double>(std::max<std::int64_t>(rounds, 1));
  const int baseline_rounds = static_cast<int>(std::clamp<std::int64_t>(rounds, 200, 5000));
  const double link_ns = keyed_link_ns(baseline_rounds);
  const double crypto_ns = exchange_crypto_ns(baseline_rounds);
  state.counters["keyed_link_us"] = link_ns / 1000;
  state.counters["exchange_crypto_us"] = crypto_ns / 1000;
  state.counters["vs_baseline"] = tunnel_ns / (link_ns + crypto_ns);
}

BENCHMARK(BM_TunnelledRequest)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
