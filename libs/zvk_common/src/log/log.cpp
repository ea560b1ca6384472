// The process-wide logger. Until start_file_logger succeeds, records go to
// standard error; afterwards they pass the filter specification and go to the
// log file, either at once or through a background writer. Observers see every
// submitted record either way.
#include "libs/zvk_common/src/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "libs/zvk_common/src/locations/locations.h"
#include "libs/zvk_common/src/log/file_sink.h"
#include "libs/zvk_common/src/log/filter.h"
#include "libs/zvk_common/src/log/logger.h"

namespace zvk_common::log {

namespace detail {
std::atomic<int> g_max_level{static_cast<int>(Level::Info)};
}

class FileLogger {
 public:
  FileLogger(FileLoggerSetup setup, std::unique_ptr<RotatingFile> file)
      : setup_(std::move(setup)), file_(std::move(file)) {
    if (setup_.asynchronous) writer_ = std::thread([this] { drain(); });
  }

  // Called under the sink lock.
  void write(WallClock::time_point t, std::string line) {
    if (!setup_.asynchronous) {
      file_->write(t, line);
      return;
    }
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back({t, std::move(line)});
    }
    queue_ready_.notify_one();
  }

  // Writes what is queued and ends the background writer.
  void stop() {
    if (!writer_.joinable()) return;
    {
      std::lock_guard lock(queue_mutex_);
      stopping_ = true;
    }
    queue_ready_.notify_one();
    writer_.join();
  }

 private:
  struct Pending {
    WallClock::time_point time;
    std::string line;
  };

  void drain() {
    std::unique_lock lock(queue_mutex_);
    for (;;) {
      queue_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      std::deque<Pending> batch;
      batch.swap(queue_);
      bool last = stopping_;
      lock.unlock();
      for (auto& p : batch) file_->write(p.time, p.line);
      lock.lock();
      if (last && queue_.empty()) return;
    }
  }

  FileLoggerSetup setup_;
  std::unique_ptr<RotatingFile> file_;
  std::thread writer_;
  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::deque<Pending> queue_;
  bool stopping_ = false;
};

namespace {

enum class SinkPhase { NotStarted, Running, Stopped };

// What a record needs before its write: the filter and the clock of the
// running logger, shared so that they outlive the lock while records are
// filtered and formatted.
struct FormatView {
  FilterSpec spec;
  std::function<WallClock::time_point()> clock;
};

struct SinkState {
  std::mutex mutex;
  SinkPhase phase = SinkPhase::NotStarted;
  FileLogger* logger = nullptr;
  std::shared_ptr<const FormatView> view;
  // The level gate without observers.
  int base_level = static_cast<int>(Level::Info);
  std::vector<RecordObserver*> observers;
};

SinkState& sink() {
  static SinkState& s = *new SinkState();
  return s;
}

void set_gate_locked(SinkState& s) {
  detail::g_max_level.store(!s.observers.empty() ? static_cast<int>(Level::Trace) : s.base_level);
}

std::once_flag& start_once() {
  static std::once_flag& flag = *new std::once_flag();
  return flag;
}

// The file stem of argv[0].
std::string program_stem() {
  std::string argv0;
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return argv0;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return argv0;
  argv0.assign(buf, ::strnlen(buf, static_cast<std::size_t>(n)));
  auto slash = argv0.rfind('/');
  if (slash != std::string::npos) argv0.erase(0, slash + 1);
  auto dot = argv0.rfind('.');
  if (dot != std::string::npos && dot > 0) argv0.erase(dot);
  return argv0;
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

class LoggerHandle {
 public:
  explicit LoggerHandle(FileLogger* logger) : logger_(logger) {}
  ~LoggerHandle() {
    auto& s = sink();
    {
      std::lock_guard lock(s.mutex);
      s.logger = nullptr;
      s.view.reset();
      s.phase = SinkPhase::Stopped;
      s.base_level = static_cast<int>(Level::Off);
      set_gate_locked(s);
    }
    logger_->stop();
    delete logger_;
  }
  LoggerHandle(const LoggerHandle&) = delete;
  LoggerHandle& operator=(const LoggerHandle&) = delete;

 private:
  FileLogger* logger_;
};

// Filtering and formatting run outside the process-wide lock; only the
// observers and the write itself are serialised.
void submit(Level level, std::string_view target, const char* file, unsigned line, std::string message) {
  auto& s = sink();
  SinkPhase phase;
  int base_level;
  std::shared_ptr<const FormatView> view;
  {
    std::lock_guard lock(s.mutex);
    if (!s.observers.empty()) {
      const Record record{level, std::string(target), file ? file : "", line, message};
      for (auto* o : s.observers) o->observe(record);
    }
    phase = s.phase;
    base_level = s.base_level;
    view = s.view;
  }
  switch (phase) {
    case SinkPhase::NotStarted:
      // One call, so stdio keeps the line whole.
      if (static_cast<int>(level) <= base_level)
        std::fprintf(stderr, "%.*s [%.*s] %s\n", static_cast<int>(level_name(level).size()), level_name(level).data(),
                     static_cast<int>(target.size()), target.data(), message.c_str());
      break;
    case SinkPhase::Running: {
      if (!view->spec.allows(level, target, message)) break;
      auto t = view->clock ? view->clock() : WallClock::now();
      std::string text = format_line(t, level, shown_source_path(file), line, message);
      std::lock_guard lock(s.mutex);
      // A logger stopped meanwhile takes no more records.
      if (s.phase == SinkPhase::Running && s.view == view) s.logger->write(t, std::move(text));
      break;
    }
    case SinkPhase::Stopped:
      break;
  }
}

bool install_file_logger(FileLoggerSetup setup, LoggerHolder& holder) {
  auto& s = sink();
  std::lock_guard lock(s.mutex);
  // A second logger never touches the disk: no directory, no file.
  if (s.phase != SinkPhase::NotStarted) return false;
  auto file = std::make_unique<RotatingFile>(setup.directory, setup.base_name, setup.policy);
  if (setup.directory.empty() || setup.base_name.empty() || !file->open()) return false;
  int level = static_cast<int>(setup.spec.max_level());
  auto view = std::make_shared<FormatView>(FormatView{setup.spec, setup.clock});
  auto* logger = new FileLogger(std::move(setup), std::move(file));
  s.logger = logger;
  s.view = std::move(view);
  s.phase = SinkPhase::Running;
  s.base_level = level;
  set_gate_locked(s);
  holder = std::make_shared<LoggerHandle>(logger);
  return true;
}

std::string log_files_directory(std::string_view name) {
  std::string dir = config::log_directory();
  if (name.empty()) return dir;
  if (name.front() == '/') return std::string(name);
  // Without a home directory there is no log directory; a bare name would
  // land relative to the root.
  if (dir.empty()) return {};
  return dir + "/" + std::string(name);
}

void start_file_logger(std::string_view name, bool asynchronous, LoggerHolder& holder) {
  std::call_once(start_once(), [&] {
    FileLoggerSetup setup;
    setup.directory = log_files_directory(name);
    setup.base_name = program_stem();
    setup.asynchronous = asynchronous;
    setup.spec = filter_spec_from_environment();
    install_file_logger(std::move(setup), holder);
  });
}

void add_record_observer(RecordObserver* observer) {
  auto& s = sink();
  std::lock_guard lock(s.mutex);
  s.observers.push_back(observer);
  set_gate_locked(s);
}

void remove_record_observer(RecordObserver* observer) {
  auto& s = sink();
  std::lock_guard lock(s.mutex);
  std::erase(s.observers, observer);
  set_gate_locked(s);
}

}  // namespace zvk_common::log
