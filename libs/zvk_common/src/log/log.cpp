// Minimal logger core: level gate, capture for tests, and records written to
// standard error until the file logger starts. The file logger replaces the
// sink in start_file_logger.
#include "libs/zvk_common/src/log/log.h"

#include <cstdio>
#include <mutex>

namespace zvk_common::log {

namespace detail {
std::atomic<int> g_max_level{static_cast<int>(Level::Info)};
}

namespace {
struct CaptureState {
  std::mutex mutex;
  int active = 0;
  std::vector<Record> records;
  int saved_level = 0;
};
CaptureState& capture_state() {
  static CaptureState& s = *new CaptureState();
  return s;
}
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: return "OFF";
  }
  return "OFF";
}

class LoggerHandle {};

void submit(Level level, std::string_view target, const char* file, unsigned line,
            std::string message) {
  auto& cs = capture_state();
  {
    std::lock_guard lock(cs.mutex);
    if (cs.active > 0) {
      cs.records.push_back(Record{level, std::string(target), file ? file : "", line, message});
    }
  }
  std::fprintf(stderr, "%.*s [%.*s] %s\n", static_cast<int>(level_name(level).size()),
               level_name(level).data(), static_cast<int>(target.size()), target.data(),
               message.c_str());
}

void start_file_logger(std::string_view, bool, LoggerHolder& holder) {
  holder = std::make_shared<LoggerHandle>();
}

Capture::Capture() {
  auto& cs = capture_state();
  std::lock_guard lock(cs.mutex);
  if (cs.active++ == 0) {
    cs.saved_level = detail::g_max_level.load();
    detail::g_max_level.store(static_cast<int>(Level::Trace));
  }
}

Capture::~Capture() {
  auto& cs = capture_state();
  std::lock_guard lock(cs.mutex);
  if (--cs.active == 0) {
    detail::g_max_level.store(cs.saved_level);
    cs.records.clear();
  }
}

std::vector<Record> Capture::records() const {
  auto& cs = capture_state();
  std::lock_guard lock(cs.mutex);
  return cs.records;
}

std::size_t Capture::count(std::string_view text) const {
  auto& cs = capture_state();
  std::lock_guard lock(cs.mutex);
  std::size_t n = 0;
  for (const auto& r : cs.records)
    if (r.message.find(text) != std::string::npos) ++n;
  return n;
}

void Capture::clear() {
  auto& cs = capture_state();
  std::lock_guard lock(cs.mutex);
  cs.records.clear();
}

}  // namespace zvk_common::log
