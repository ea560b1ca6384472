#pragma once
// The process-wide logger. Every record names its target (the module path of
// the code that writes it). The macros test the level gate before anything is
// formatted, so a refused record costs one relaxed atomic load.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zvk_common::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

namespace detail {
// Most verbose level that any filter of the active specification lets through.
extern std::atomic<int> g_max_level;
}  // namespace detail

inline bool level_enabled(Level level) {
  return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

// Hands a record to the logger, which applies the module filters and the
// message filter of the active specification.
void submit(Level level, std::string_view target, const char* file, unsigned line,
            std::string message);

// Keeps the logger alive; the logger stops writing when its holder goes.
class LoggerHandle;
using LoggerHolder = std::shared_ptr<LoggerHandle>;

// Starts the process-wide file logger once; later calls do nothing.
void start_file_logger(std::string_view name, bool asynchronous, LoggerHolder& holder);

struct Record {
  Level level;
  std::string target;
  std::string file;
  unsigned line;
  std::string message;
};

// Sees every submitted record, whatever the filters say, while it is added;
// the level gate stays fully open meanwhile. Called under the logger's lock,
// so an observer must not log.
class RecordObserver {
 public:
  virtual ~RecordObserver() = default;
  virtual void observe(const Record& record) = 0;
};
void add_record_observer(RecordObserver* observer);
void remove_record_observer(RecordObserver* observer);

// Collects every record submitted while it lives, whatever the filters say.
// Test-only: defined in libs/testing/log (target zvk_testing_log), which the
// product never links.
class Capture : public RecordObserver {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Records whose message contains the text.
  std::size_t count(std::string_view text) const;
  bool contains(std::string_view text) const { return count(text) > 0; }
  void clear();
  void observe(const Record& record) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zvk_common::log

#define ZVK_LOG(level, target, ...)                                                        \
  do {                                                                                     \
    if (::zvk_common::log::level_enabled(level))                                           \
      ::zvk_common::log::submit(level, target, __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
  } while (0)

#define LOG_ERROR(target, ...) ZVK_LOG(::zvk_common::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) ZVK_LOG(::zvk_common::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) ZVK_LOG(::zvk_common::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) ZVK_LOG(::zvk_common::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) ZVK_LOG(::zvk_common::log::Level::Trace, target, __VA_ARGS__)
