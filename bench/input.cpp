// The cost of typing a character through the active layout: keycode_of_char
// on a layout whose key map is already cached (input-source look-up, the
// identifier read, one map look-up), beside a plain std::unordered_map look-up
// of the same characters; and, for scale, one map build (128 translations).
// Three floors are printed beside them, for reading the figures, not as
// baselines: the platform calls every keycode_of_char through a layout makes
// (copy the input source, read its layout data and identifier into a zeroed
// buffer, release it), with nothing of ours between them; the retain and
// release pair of a platform object that the copy and the release come down
// to; and the bare atomic increment and decrement under that pair.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "libs/platform/apple/events/object.h"
#include "libs/platform/apple/text_input/layout.h"
#include "libs/platform/apple/text_input/text_input.h"
#include "libs/testing/apple/text_input_control.h"
#include "libs/trosel/src/macos/macos_impl/injector.h"
#include "libs/trosel/src/macos/macos_impl/keycodes.h"
#include "libs/zvk_common/src/log/logger.h"

namespace {

using namespace trosel::macos::macos_impl;

// Letters and signs that go through the layout (digits and - . / = do not).
const std::u32string kChars = U"azertyuiopqsdfghjklmwxcvbn&é\"'(§è!çà)$^ù`,;:<@";

// Map builds log one info record each; a logger that keeps warnings only
// keeps the terminal out of the measurement.
void quiet_logger_once() {
  static const bool done = [] {
    namespace lg = zvk_common::log;
    static std::string dir = std::filesystem::temp_directory_path().string() + "/bench_input.XXXXXX";
    if (!::mkdtemp(dir.data())) std::abort();
    static lg::LoggerHolder& holder = *new lg::LoggerHolder();
    lg::FileLoggerSetup setup;
    setup.directory = dir;
    setup.base_name = "bench";
    setup.spec = *lg::parse_filter_spec("warn");
    std::atexit([] { std::filesystem::remove_all(dir); });
    return lg::install_file_logger(std::move(setup), holder);
  }();
  (void)done;
}

void BM_BaselineUnorderedMapLookup(benchmark::State& state) {
  quiet_logger_once();
  zvk_testing::apple::set_current_source(zvk_testing::apple::azerty_source());
  MacInputInjector injector;
  keycode_of_char(injector, 'a');
  const LayoutKeyMap map = injector.layout_keymaps.begin()->second;
  std::size_t i = 0;
  for (auto _ : state) {
    char32_t c = kChars[i++ % kChars.size()];
    auto it = map.find(c);
    benchmark::DoNotOptimize(it == map.end() ? kNoKeyCode : it->second);
  }
}

void BM_KeycodeOfCharCachedLayout(benchmark::State& state) {
  zvk_testing::apple::set_current_source(zvk_testing::apple::azerty_source());
  MacInputInjector injector;
  keycode_of_char(injector, 'a');
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(keycode_of_char(injector, kChars[i++ % kChars.size()]));
}

void BM_KeyboardMapBuild(benchmark::State& state) {
  namespace ti = platform::apple::text_input;
  quiet_logger_once();
  const auto layout = ti::encode_layout(ti::azerty_layout_spec());
  for (auto _ : state) benchmark::DoNotOptimize(keyboard_map_for_layout("bench", layout.data(), layout.size()));
  state.SetItemsProcessed(state.iterations() * 128);  // translations
}

void BM_FloorPlatformCallsPerCharacter(benchmark::State& state) {
  namespace ti = platform::apple::text_input;
  zvk_testing::apple::set_current_source(zvk_testing::apple::azerty_source());
  for (auto _ : state) {
    char buffer[255]{};
    ti::InputSource* source = ti::copy_current_keyboard_input_source();
    const ti::Data* data = ti::input_source_layout_data(source);
    benchmark::DoNotOptimize(ti::data_bytes(data));
    benchmark::DoNotOptimize(ti::string_get_utf8(ti::input_source_id(source), buffer, sizeof buffer));
    benchmark::DoNotOptimize(buffer);
    platform::apple::release(source);
  }
  state.SetLabel("floor, not a baseline");
}

void BM_FloorPlatformObjectRetainRelease(benchmark::State& state) {
  auto* object = new platform::apple::text_input::String("floor");
  for (auto _ : state) {
    platform::apple::retain(object);
    platform::apple::release(object);
  }
  platform::apple::release(object);
  state.SetLabel("floor, not a baseline");
}

void BM_FloorAtomicIncrementDecrement(benchmark::State& state) {
  std::atomic<long> count{1};
  for (auto _ : state) {
    count.fetch_add(1, std::memory_order_relaxed);
    benchmark::DoNotOptimize(count.fetch_sub(1, std::memory_order_acq_rel));
  }
  state.SetLabel("floor, not a baseline");
}

}  // namespace

BENCHMARK(BM_BaselineUnorderedMapLookup);
BENCHMARK(BM_KeycodeOfCharCachedLayout);
BENCHMARK(BM_KeyboardMapBuild);
BENCHMARK(BM_FloorPlatformCallsPerCharacter);
BENCHMARK(BM_FloorPlatformObjectRetainRelease);
BENCHMARK(BM_FloorAtomicIncrementDecrement);
BENCHMARK_MAIN();
