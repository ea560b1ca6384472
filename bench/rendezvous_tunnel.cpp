// Tunnelled requests through the tests' rendezvous server on loopback
// (connect, version-1 key exchange, a 1 KiB request and a 1 KiB answer),
// beside a baseline made of a keyed TCP link carrying the same two envelopes
// plus the exchange's libsodium calls on their own, in one run. Counter
// "vs_baseline" is the tunnel's time per request over the baseline's sum
// (goal: 1.3 or less). "floor_vs_baseline" puts the same exchange written
// by hand on blocking sockets, with nothing but its flights and its crypto,
// over the same sum: the least any client of this server design takes.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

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

bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_exactly(int fd, std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, data, n, 0);
    if (r <= 0) return false;
    data += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Both sides name the client's key first.
zt::KeyExchangeTranscript transcript_of(const unsigned char* client_key, const unsigned char* server_key) {
  return zt::KeyExchangeTranscript{zt::Bytes(client_key, client_key + 32), zt::Bytes(server_key, server_key + 32), 1, 1};
}

// The whole exchange written by hand on plain blocking sockets between two
// threads: the tunnel's flights, each of its size on the wire (connect,
// first frame, key reply, request, answer, close), with the exchange's
// crypto where it falls (our key pair made while the first frame is on its
// way) and the 1 KiB bodies sealed and opened. Nothing else runs, so no
// client of this server design does the exchange in less on this machine.
double hand_written_exchange_ns(int rounds) {
  constexpr std::size_t kBundle = 105, kReply = 91, kRequest = 1097, kAnswer = 1052;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 0;
  const int one = 1;
  zvk_testing::rendezvous::SigningKeys keys;
  std::thread server([&] {
    std::vector<std::uint8_t> in(kReply + kRequest), out(kAnswer);
    unsigned char spk[32], ssk[32], key[32], nonce[24] = {0};
    unsigned long long n = 0;
    for (int i = 0; i < rounds; ++i) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      crypto_box_keypair(spk, ssk);
      crypto_sign(out.data(), &n, spk, 32, keys.secret_key.data());
      if (write_all(fd, out.data(), kBundle) && read_exactly(fd, in.data(), kReply + kRequest) &&
          crypto_box_open_easy(key, in.data() + 32, 48, nonce, in.data(), ssk) == 0) {
        std::array<std::uint8_t, 32> k;
        std::copy(std::begin(key), std::end(key), k.begin());
        auto cipher = zt::derive_session_keys(zt::FrameKey(k), false, transcript_of(in.data(), spk));
        zt::Bytes request(in.begin() + kReply, in.begin() + kReply + 1024 + 16);
        if (cipher && cipher->open(request)) {
          const zt::Bytes sealed = cipher->seal(kBody);
          std::copy(sealed.begin(), sealed.end(), out.begin());
          if (write_all(fd, out.data(), kAnswer)) {
            while (::recv(fd, in.data(), in.size(), 0) > 0) {
            }
          }
        }
      }
      ::close(fd);
    }
  });
  std::vector<std::uint8_t> in(kAnswer), out(kReply + kRequest);
  unsigned char cpk[32], csk[32], key[32], spk[32], nonce[24] = {0};
  unsigned long long n = 0;
  bool ok = true;
  auto start = Clock::now();
  for (int i = 0; i < rounds && ok; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
    crypto_box_keypair(cpk, csk);
    randombytes_buf(key, 32);
    ok = ok && read_exactly(fd, in.data(), kBundle) && crypto_sign_open(spk, &n, in.data(), 96, keys.public_key.data()) == 0;
    std::copy(std::begin(cpk), std::end(cpk), out.begin());
    ok = ok && crypto_box_easy(out.data() + 32, key, 32, nonce, spk, csk) == 0 && write_all(fd, out.data(), kReply);
    std::array<std::uint8_t, 32> k;
    std::copy(std::begin(key), std::end(key), k.begin());
    auto cipher = zt::derive_session_keys(zt::FrameKey(k), true, transcript_of(cpk, spk));
    ok = ok && cipher.has_value();
    if (ok) {
      const zt::Bytes sealed = cipher->seal(kBody);
      std::copy(sealed.begin(), sealed.end(), out.begin() + kReply);
      zt::Bytes answer;
      ok = write_all(fd, out.data() + kReply, kRequest) && read_exactly(fd, in.data(), kAnswer);
      answer.assign(in.begin(), in.begin() + 1024 + 16);
      ok = ok && cipher->open(answer).has_value();
    }
    if (fd >= 0) ::close(fd);
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
  ::shutdown(listener, SHUT_RDWR);
  server.join();
  ::close(listener);
  return ok ? ns : 0;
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
  // The least this exchange takes on this machine, over the same baseline.
  const double floor_ns = hand_written_exchange_ns(baseline_rounds);
  if (floor_ns == 0) {
    state.SkipWithError("the hand-written exchange failed");
    return;
  }
  state.counters["hand_written_us"] = floor_ns / 1000;
  state.counters["floor_vs_baseline"] = floor_ns / (link_ns + crypto_ns);
}

BENCHMARK(BM_TunnelledRequest)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
