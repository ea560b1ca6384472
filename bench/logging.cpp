// The cost of logging: a record refused by the level gate (beside a plain
// relaxed atomic load), a suppressed throttle tick (beside one read of the
// monotonic clock), and written info records of 100 bytes (beside a raw
// write(2) of the same line to a file).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/log/logger.h"
#include "libs/zvk_common/src/log/throttle.h"

namespace {

using namespace zvk_common::log;

std::string temp_dir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/bench_logging.XXXXXX";
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

const std::string kMessage(100, 'm');

void BM_BaselineAtomicLoad(benchmark::State& state) {
  std::atomic<int> value{3};
  for (auto _ : state) benchmark::DoNotOptimize(value.load(std::memory_order_relaxed));
}

void BM_RefusedRecord(benchmark::State& state) {
  // Before the logger starts the gate is at info, so debug is refused.
  int i = 0;
  for (auto _ : state) {
    LOG_DEBUG("bench", "refused {} {}", i, kMessage);
    benchmark::ClobberMemory();
    ++i;
  }
}

void BM_BaselineMonotonicClock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MonoClock::now());
}

void BM_SuppressedThrottleTick(benchmark::State& state) {
  static LogThrottle site{std::chrono::hours(1)};
  (void)site.tick();
  for (auto _ : state) benchmark::DoNotOptimize(site.tick());
}

void BM_BaselineRawWrite(benchmark::State& state) {
  std::string dir = temp_dir();
  int fd = ::open((dir + "/raw.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::string line = "[2026-01-01 00:00:00.000000 +00:00] INFO [bench/logging.cpp:1] " + kMessage + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Google Benchmark calls a benchmark several times, but the logger starts
// once per process: it is installed on the first call and kept.
bool start_logger_once() {
  static const bool started = [] {
    static const std::string dir = temp_dir();
    static LoggerHolder& holder = *new LoggerHolder();
    FileLoggerSetup setup;
    setup.directory = dir;
    setup.base_name = "bench";
    setup.spec = *parse_filter_spec("info");
    std::atexit([] { std::filesystem::remove_all(dir); });
    return install_file_logger(std::move(setup), holder);
  }();
  return started;
}

void BM_WrittenInfoRecord(benchmark::State& state) {
  if (!start_logger_once()) {
    state.SkipWithError("logger did not start");
    return;
  }
  for (auto _ : state) LOG_INFO("bench", "{}", kMessage);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

// The refused record runs before any logger is installed.
BENCHMARK(BM_BaselineAtomicLoad);
BENCHMARK(BM_RefusedRecord);
BENCHMARK(BM_BaselineMonotonicClock);
BENCHMARK(BM_SuppressedThrottleTick);
BENCHMARK(BM_BaselineRawWrite);
BENCHMARK(BM_WrittenInfoRecord);
BENCHMARK_MAIN();
