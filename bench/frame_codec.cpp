// Frame encoding and decoding beside a plain memcpy of the same bytes. Each
// codec benchmark also times memcpy of its payload size in the same run and
// reports its speed relative to it ("vs_memcpy": 1.0 = as fast as memcpy).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "libs/zvk_common/src/bytes_codec/frame_codec.h"

namespace {

using namespace zvk_common::bytes_codec;
using Clock = std::chrono::steady_clock;

Bytes payload_of(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31);
  return b;
}

// Nanoseconds per memcpy of n bytes, over about 20 ms.
double memcpy_ns(std::size_t n) {
  Bytes src = payload_of(n), dst(n);
  std::size_t rounds = std::max<std::size_t>(1, (std::size_t{1} << 28) / std::max<std::size_t>(n, 64) / 8);
  auto start = Clock::now();
  for (std::size_t i = 0; i < rounds; ++i) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(rounds);
}

void report(benchmark::State& state, std::size_t n, Clock::duration spent, double baseline_ns) {
  double ns = std::chrono::duration<double, std::nano>(spent).count() / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["vs_memcpy"] = baseline_ns / ns;
}

void BM_Memcpy(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  Bytes src = payload_of(n), dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Encode(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  double baseline = memcpy_ns(n);
  Bytes payload = payload_of(n), out;
  out.reserve(n + 4);
  auto start = Clock::now();
  for (auto _ : state) {
    out.clear();
    auto r = encode_frame(false, payload, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report(state, n, Clock::now() - start, baseline);
}

// The read buffer is refilled with a batch of frames outside the timing, as
// a socket read would fill it; only decode_frame is timed.
void BM_Decode(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  double baseline = memcpy_ns(n);
  Bytes frame;
  (void)encode_frame(false, payload_of(n), frame);
  std::size_t batch = std::max<std::size_t>(1, (std::size_t{1} << 16) / n);
  Bytes stream;
  for (std::size_t i = 0; i < batch; ++i) stream.insert(stream.end(), frame.begin(), frame.end());
  FrameCodec codec;
  ReadBuffer buffer(stream.size());
  Clock::duration spent{};
  std::size_t left = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    if (left == 0) {
      spent += Clock::now() - start;
      state.PauseTiming();
      buffer.append(stream);
      left = batch;
      state.ResumeTiming();
      start = Clock::now();
    }
    auto r = codec.decode_frame(buffer);
    benchmark::DoNotOptimize(r);
    --left;
  }
  spent += Clock::now() - start;
  report(state, n, spent, baseline);
}

// Decoding into one buffer that the caller keeps, as a connection does (no
// allocation per frame), with the bytes arriving as socket reads of up to
// 64 KiB bring them: many small frames per read, a large frame over several
// reads (its header first, so its payload starts at the front of the read
// buffer and leaves without a copy). Only the decode calls are timed.
void BM_DecodeInto(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  double baseline = memcpy_ns(n);
  Bytes frame;
  (void)encode_frame(false, payload_of(n), frame);
  std::size_t batch = std::max<std::size_t>(1, (std::size_t{1} << 16) / n);
  Bytes stream;
  for (std::size_t i = 0; i < batch; ++i) stream.insert(stream.end(), frame.begin(), frame.end());
  constexpr std::size_t kRead = 64 << 10;
  FrameCodec codec;
  ReadBuffer buffer;
  Bytes out;
  Clock::duration spent{};
  std::size_t fed = stream.size();
  auto start = Clock::now();
  for (auto _ : state) {
    for (;;) {
      auto r = codec.decode_frame_into(buffer, out);
      benchmark::DoNotOptimize(r);
      if (r && *r) break;
      spent += Clock::now() - start;
      state.PauseTiming();
      if (fed == stream.size()) fed = 0;
      const std::size_t piece = std::min(kRead, stream.size() - fed);
      buffer.append(std::span(stream).subspan(fed, piece));
      fed += piece;
      state.ResumeTiming();
      start = Clock::now();
    }
    benchmark::DoNotOptimize(out.data());
  }
  spent += Clock::now() - start;
  report(state, n, spent, baseline);
}

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(64)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_Encode)->Arg(64)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_Decode)->Arg(64)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_DecodeInto)->Arg(64)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK_MAIN();
