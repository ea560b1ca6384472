// The hardware-codec record beside nlohmann::json on the same text in the same
// run: our reader to HwCodecConfig against nlohmann's parse to its tree, and
// our compact writer from the record against nlohmann's dump of that tree, in
// bytes per second of the compact text, for a record of 64 codecs.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "libs/glimsa/src/common/hwcodec/hwcodec.h"

namespace {

namespace hw = glimsa::common::hwcodec;

const hw::HwCodecConfig& record() {
  static const hw::HwCodecConfig& r = *new hw::HwCodecConfig([] {
    hw::HwCodecConfig c;
    c.signature = 1234567890123456789ull;
    for (int i = 0; i < 64; ++i) {
      hw::CodecInfo info{"codec_" + std::to_string(i) + "_videotoolbox", std::nullopt,
                         static_cast<hw::VideoCodecKind>(i % 5), (i % 7) * 1000 - 3000,
                         static_cast<hw::HwDeviceKind>(i % 12)};
      (i % 2 ? c.ram_decode : c.ram_encode).push_back(std::move(info));
    }
    return c;
  }());
  return r;
}

const std::string& text() {
  static const std::string& t = *new std::string(hw::write_hwcodec_config_compact(record()));
  return t;
}

void BM_ReadOurs(benchmark::State& state) {
  for (auto _ : state) {
    auto r = hw::read_hwcodec_config_json(text());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void BM_ReadNlohmann(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void BM_WriteOurs(benchmark::State& state) {
  for (auto _ : state) {
    auto s = hw::write_hwcodec_config_compact(record());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void BM_WriteNlohmann(benchmark::State& state) {
  const nlohmann::json tree = nlohmann::json::parse(text());
  for (auto _ : state) {
    auto s = tree.dump();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

BENCHMARK(BM_ReadOurs);
BENCHMARK(BM_ReadNlohmann);
BENCHMARK(BM_WriteOurs);
BENCHMARK(BM_WriteNlohmann);

}  // namespace

BENCHMARK_MAIN();
