// Option look-ups (one thread and four) beside a plain map look-up, and the store of a Config2 with 100 options beside a plain
// write-and-rename of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "libs/zvk_common/src/config/config.h"

namespace cfg = zvk_common::config;

namespace {

// A private HOME for the whole run, so that stores never touch a real one.
const std::string& bench_home() {
  static const std::string home = [] {
    std::string tmpl = "/tmp/zvk-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    ::setenv("HOME", tmpl.c_str(), 1);
    return tmpl;
  }();
  return home;
}

cfg::Config2 record_with_options(int n) {
  cfg::Config2 c;
  c.rendezvous_server = "rs.example.net:21116";
  c.unlock_pin = "123456";
  for (int i = 0; i < n; ++i) c.options["option-key-" + std::to_string(i)] = "value-" + std::to_string(i * 7);
  return c;
}

void BM_ReadOption(benchmark::State& state) {
  bench_home();
  cfg::SHARED_CONFIG2().write([](cfg::Config2& c) { c.options = record_with_options(100).options; });
  cfg::DEFAULT_OPTION_MAP().write([](cfg::StringMap& m) { m["default-only"] = "d"; });
  const std::string keys[] = {"option-key-42", "default-only", "absent-key"};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cfg::read_option(keys[i++ % 3]));
  }
  state.SetItemsProcessed(state.iterations());
}
// Real time, so that items per second at 4 threads is the total of the four:
// look-ups that scale give about 4 times the one-thread figure.
BENCHMARK(BM_ReadOption)->Threads(1)->Threads(4)->UseRealTime();

// Baseline: the same three keys looked up and copied out of a plain map that
// each thread owns.
void BM_PlainMapFind(benchmark::State& state) {
  const cfg::StringMap options = record_with_options(100).options;
  const std::string keys[] = {"option-key-42", "default-only", "absent-key"};
  std::size_t i = 0;
  for (auto _ : state) {
    auto it = options.find(keys[i++ % 3]);
    benchmark::DoNotOptimize(it == options.end() ? std::string() : it->second);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainMapFind)->Threads(1)->Threads(4)->UseRealTime();

void BM_StoreConfig2_100Options(benchmark::State& state) {
  bench_home();
  const cfg::Config2 record = record_with_options(100);
  cfg::store_config2(record);  // the file now holds the sealed PIN, so stores reuse it
  for (auto _ : state) cfg::store_config2(record);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreConfig2_100Options);

// Baseline: the same bytes written to a temporary file and renamed over the target.
void BM_PlainWriteRename(benchmark::State& state) {
  const std::string dir = bench_home() + "/plain";
  std::filesystem::create_directories(dir);
  cfg::store_config2(record_with_options(100));
  const std::string bytes = cfg::config2_to_toml(cfg::read_config2_file(cfg::config_file_for_suffix("2")).value());
  const std::string target = dir + "/target.toml", tmp = dir + "/target.tmp";
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
    if (::rename(tmp.c_str(), target.c_str()) != 0) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainWriteRename);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(bench_home());
  return 0;
}
