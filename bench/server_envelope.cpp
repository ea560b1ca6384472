// The envelope codec beside protobuf-lite on the same messages (a bench-only
// .proto with the same field numbers). Each of our benchmarks also times
// protobuf-lite's same operation in the same run and reports "vs_lite":
// lite's time over ours, so 1.0 is as fast as protobuf-lite and the goal is
// at least 0.8. Before timing, both must give the same bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/server_envelope_lite.pb.h"
#include "libs/zvk_common/src/envelope/envelope.h"

namespace {

namespace env = zvk_common::envelope;
using Clock = std::chrono::steady_clock;

env::Bytes body_of(std::size_t n) {
  env::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return b;
}

struct Pair {
  env::ServerEnvelope ours;
  bench_lite::ServerEnvelope lite;
};

Pair request() {
  Pair p;
  env::TunnelHttpRequest r{.method = "POST", .path = "/api/heartbeat?session=8f2c1e&attempt=1", .body = body_of(1024)};
  auto* l = p.lite.mutable_tunnel_http_request();
  l->set_method(r.method);
  l->set_path(r.path);
  for (int i = 0; i < 8; ++i) {
    env::TunnelHttpHeader h{.name = "X-Header-" + std::to_string(i),
                            .value = "value-of-header-" + std::to_string(i * 7919)};
    auto* lh = l->add_headers();
    lh->set_name(h.name);
    lh->set_value(h.value);
    r.headers.push_back(std::move(h));
  }
  l->set_body(std::string(r.body.begin(), r.body.end()));
  p.ours.payload = std::move(r);
  return p;
}

Pair response() {
  Pair p;
  env::TunnelHttpResponse r{.status = 200, .body = body_of(64 << 10)};
  auto* l = p.lite.mutable_tunnel_http_response();
  l->set_status(r.status);
  l->set_body(std::string(r.body.begin(), r.body.end()));
  p.ours.payload = std::move(r);
  return p;
}

Pair nat_reply() {
  Pair p;
  p.ours.payload = env::NatCheckReply{.port = 40000};
  p.lite.mutable_nat_check_reply()->set_port(40000);
  return p;
}

Pair make(int which) {
  switch (which) {
    case 0: return request();
    case 1: return response();
    default: return nat_reply();
  }
}

const char* name_of(int which) {
  static const char* names[] = {"TunnelHttpRequest", "TunnelHttpResponse", "NatCheckReply"};
  return names[which];
}

// protobuf-lite does the same job as ours: it sizes the message, then writes
// into one byte vector of exactly that size.
env::Bytes lite_write(const bench_lite::ServerEnvelope& m) {
  env::Bytes out(m.ByteSizeLong());
  m.SerializeWithCachedSizesToArray(out.data());
  return out;
}

bool lite_read(const env::Bytes& frame) {
  bench_lite::ServerEnvelope m;
  bool ok = m.ParseFromArray(frame.data(), static_cast<int>(frame.size()));
  benchmark::DoNotOptimize(m);
  return ok;
}

// Both sides must agree on the bytes, or the comparison means nothing.
void check_same_bytes(const Pair& p, int which) {
  auto ours = env::write_server_envelope(p.ours);
  if (!ours || *ours != lite_write(p.lite)) {
    std::fprintf(stderr, "%s: the two encodings differ\n", name_of(which));
    std::abort();
  }
}

// Times ours in blocks and, between blocks, the same number of lite's
// operations, so that both meet the same machine load.
template <class Ours, class Lite>
void compare(benchmark::State& state, Ours&& ours, Lite&& lite, std::size_t bytes) {
  constexpr int kBlock = 256;
  Clock::duration ours_time{}, lite_time{};
  int in_block = 0;
  auto block_start = Clock::now();
  for (auto _ : state) {
    ours();
    if (++in_block == kBlock) {
      auto now = Clock::now();
      ours_time += now - block_start;
      state.PauseTiming();
      auto lite_start = Clock::now();
      for (int i = 0; i < kBlock; ++i) lite();
      lite_time += Clock::now() - lite_start;
      state.ResumeTiming();
      in_block = 0;
      block_start = Clock::now();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  if (ours_time.count() > 0) {
    state.counters["vs_lite"] = std::chrono::duration<double>(lite_time) / std::chrono::duration<double>(ours_time);
  }
}

void BM_Encode(benchmark::State& state) {
  int which = static_cast<int>(state.range(0));
  state.SetLabel(name_of(which));
  Pair p = make(which);
  check_same_bytes(p, which);
  compare(
      state,
      [&] {
        auto out = env::write_server_envelope(p.ours);
        benchmark::DoNotOptimize(out->data());
      },
      [&] {
        auto out = lite_write(p.lite);
        benchmark::DoNotOptimize(out.data());
      },
      p.lite.ByteSizeLong());
}

void BM_Decode(benchmark::State& state) {
  int which = static_cast<int>(state.range(0));
  state.SetLabel(name_of(which));
  Pair p = make(which);
  check_same_bytes(p, which);
  env::Bytes frame = lite_write(p.lite);
  compare(
      state,
      [&] {
        auto e = env::parse_server_envelope(frame);
        benchmark::DoNotOptimize(e);
      },
      [&] {
        bool ok = lite_read(frame);
        benchmark::DoNotOptimize(ok);
      },
      frame.size());
}

void BM_LiteEncode(benchmark::State& state) {
  int which = static_cast<int>(state.range(0));
  state.SetLabel(name_of(which));
  Pair p = make(which);
  for (auto _ : state) {
    auto out = lite_write(p.lite);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.lite.ByteSizeLong()));
}

void BM_LiteDecode(benchmark::State& state) {
  int which = static_cast<int>(state.range(0));
  state.SetLabel(name_of(which));
  env::Bytes frame = lite_write(make(which).lite);
  for (auto _ : state) {
    bool ok = lite_read(frame);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

}  // namespace

BENCHMARK(BM_Encode)->DenseRange(0, 2);
BENCHMARK(BM_LiteEncode)->DenseRange(0, 2);
BENCHMARK(BM_Decode)->DenseRange(0, 2);
BENCHMARK(BM_LiteDecode)->DenseRange(0, 2);
BENCHMARK_MAIN();
