// STUN and ICE: decoding and verifying a connectivity check beside the bare
// HMAC-SHA1 and CRC-32 of the same bytes (goal: at least 0.7 of the bare
// rate); the connect time of two of our agents on loopback beside two aioice
// agents in the same run (goal: at most 1.5 times aioice's). The connect
// benchmarks run in a private network namespace, so they need root.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/io_context.hpp>

#include "libs/testing/ice_peers/aioice_peer.h"
#include "libs/testing/ice_peers/ice_network.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/webrtc/stack/ice/ice_transport.h"
#include "libs/zvk_common/src/webrtc/stack/stun/message.h"

namespace {

namespace stun = zvk_common::webrtc::stack::stun;
namespace ice = zvk_common::webrtc::stack::ice;
using namespace std::chrono_literals;

const std::string kPassword = "VOkJxbRl1RmTxUk/WvJxBt";

stun::Bytes check_request() {
  stun::Message m;
  m.transaction_id = stun::random_transaction_id();
  m.add(stun::attr::Username, "evtjh6vY:abcdefgh");
  m.add_u32(stun::attr::Priority, 1845494271);
  m.add_u64(stun::attr::IceControlling, 0x932ff9b151263b36ull);
  m.add_flag(stun::attr::UseCandidate);
  return stun::encode(m, {.integrity_key = stun::short_term_key(kPassword), .fingerprint = true});
}

void BM_CheckDecodeVerify(benchmark::State& state) {
  const stun::Bytes b = check_request();
  const stun::Bytes key = stun::short_term_key(kPassword);
  for (auto _ : state) {
    auto m = stun::decode(b);
    bool ok = m && stun::verify_integrity(b, *m, key);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_CheckDecodeVerify);

// Baseline: the two digests the check needs, over the same bytes, nothing else.
void BM_BareHmacSha1Crc32(benchmark::State& state) {
  const stun::Bytes b = check_request();
  const stun::Bytes key = stun::short_term_key(kPassword);
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  for (auto _ : state) {
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), b.data(), b.size() - 32, mac, &len);
    std::uint32_t crc = stun::crc32(stun::ByteView(b.data(), b.size() - 8));
    benchmark::DoNotOptimize(mac);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_BareHmacSha1Crc32);

// Two of our agents, each on its own strand of one io_context: created,
// gathered, introduced, connected.
void BM_ConnectTwoAgents(benchmark::State& state) {
  std::string why;
  if (!zvk_testing::ice_peers::enter_ice_test_network(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    boost::asio::io_context io;
    ice::IceConfig config;
    config.address_filter = [](const boost::asio::ip::address& a) { return a.is_v4(); };
    auto a = ice::IceTransport::create(io.get_executor(), true, config);
    auto b = ice::IceTransport::create(io.get_executor(), false, config);
    int ended = 0;
    auto wire = [&](std::shared_ptr<ice::IceTransport> from, std::shared_ptr<ice::IceTransport> to) {
      from->on_local_candidate([&ended, to](std::optional<std::string> c) {
        if (c) (void)to->add_remote_candidate(*c);
        else ++ended;
      });
    };
    wire(a, b);
    wire(b, a);
    a->set_remote_credentials(b->local_credentials());
    b->set_remote_credentials(a->local_credentials());
    a->gather();
    b->gather();
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!(a->state() == ice::PathState::Connected && b->state() == ice::PathState::Connected) &&
           std::chrono::steady_clock::now() < limit) {
      io.run_for(1ms);
      if (io.stopped()) io.restart();
    }
    if (a->state() != ice::PathState::Connected) {
      state.SkipWithError("agents did not connect");
      return;
    }
    state.PauseTiming();
    a->close();
    b->close();
    io.run_for(5ms);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConnectTwoAgents)->Unit(benchmark::kMillisecond)->Iterations(20);

// Baseline: two aioice agents in one Python process, timed by that process.
void BM_ConnectTwoAioiceAgents(benchmark::State& state) {
  std::string why;
  if (!zvk_testing::ice_peers::enter_ice_test_network(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  if (!zvk_testing::ice_peers::aioice_available()) {
    state.SkipWithError("needs python3-aioice");
    return;
  }
  zvk_testing::TempDir dir;
  zvk_testing::ice_peers::AioicePeer peer({"--bench-pair"}, dir / "bench.log");
  for (auto _ : state) {
    peer.write_line("go");
    auto line = peer.read_line(30s);
    if (!line) {
      state.SkipWithError("aioice pair did not connect");
      return;
    }
    state.SetIterationTime(std::stod(*line));
  }
}
BENCHMARK(BM_ConnectTwoAioiceAgents)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
