#include "src/ipc/handler/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "build_settings.h"

#include "libs/platform/posix/peer.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/log/throttle.h"
#include "src/ipc/handler/blocking.h"
#include "src/ipc/ipc_auth.h"
#include "src/ipc/listener.h"
#include "src/ipc/text.h"

namespace vodozarezuv::ipc {

namespace {

constexpr const char* kLogTarget = "vodozarezuv::ipc";

// After a failed accept: an error that repeats at once (no descriptors left,
// for instance) would otherwise keep the thread busy doing nothing else.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
constexpr auto kAcceptLogWindow = std::chrono::seconds(10);

// Configuration work is short file I/O; a few workers keep every connection
// moving without a thread (and a malloc arena) per core.
constexpr std::size_t kBlockingWorkers = 4;

// Freed memory goes back to the system once every connection has gone, at
// most this often: a burst of connections otherwise leaves the heap at its
// high-water mark for good.
constexpr auto kTrimInterval = std::chrono::seconds(1);

// How long the runtime looks for a blocking job's result before it sleeps
// in the reactor: a job takes microseconds, a thread's wake-up tens of them.
constexpr auto kLookForResult = std::chrono::microseconds(50);

// The connections of one accept loop that are open now. Runtime thread only.
struct OpenConnections : std::enable_shared_from_this<OpenConnections> {
  OpenConnections(asio::any_io_executor executor, BlockingPool& blocking)
      : trim_timer(std::move(executor)), blocking(blocking) {}
  std::size_t count = 0;
  asio::steady_timer trim_timer;
  BlockingPool& blocking;
  bool trim_armed = false;
  std::chrono::steady_clock::time_point last_trim{};

  void dropped() {
    if (--count != 0 || trim_armed) return;
    trim_armed = true;
    trim_timer.expires_at(std::max(std::chrono::steady_clock::now(), last_trim + kTrimInterval));
    trim_timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self) return;
      self->trim_armed = false;
      if (ec || self->count != 0) return;
      self->last_trim = std::chrono::steady_clock::now();
      self->blocking.release_memory();
    });
  }
};

// One place among the open connections, held by a connection task for as
// long as it runs.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<OpenConnections> open) : open_(std::move(open)) { ++open_->count; }
  ~ConnectionSlot() {
    if (open_) open_->dropped();
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ConnectionSlot(const ConnectionSlot&) = delete;

 private:
  std::shared_ptr<OpenConnections> open_;
};

asio::awaitable<void> serve_in_slot(IpcConnection connection, std::string postfix, BlockingPool& blocking,
                                    ConnectionSlot slot) {
  auto served = serve_ipc_connection(std::move(connection), std::move(postfix), blocking);
  co_await std::move(served);
  (void)slot;
}

// Why one more connection would be too many: the cap on open connections,
// or a descriptor taken from those the configuration files need. `fd` is the
// accepted socket; descriptors are handed out lowest first, so every one
// below it is in use.
std::optional<std::string> over_limits(std::size_t open, int fd) {
  if (open >= build_settings::kIpcMaxConnections)
    return fmt::format("open_connections={}, limit={}", open, build_settings::kIpcMaxConnections);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  // A small limit keeps a quarter of itself, so that the daemon still serves.
  const rlim_t reserve = std::min<rlim_t>(build_settings::kIpcFdReserve, limit.rlim_cur / 4);
  if (static_cast<rlim_t>(fd) + reserve >= limit.rlim_cur)
    return fmt::format("descriptor={}, descriptor_limit={}, reserve={}", fd, limit.rlim_cur, reserve);
  return std::nullopt;
}

}  // namespace

IpcRuntime::IpcRuntime() : blocking_(kBlockingWorkers) {}

IpcRuntime::~IpcRuntime() {
  blocking_.stop();
  blocking_.join();
}

zvk_common::Error IpcRuntime::run_accept_loop(std::string postfix) {
  zvk_common::Error result{"the accept loop ended"};
  asio::co_spawn(io_, ipc_accept_loop(std::move(postfix), blocking_),
                 [this, &result](std::exception_ptr ep, zvk_common::Error err) {
                   if (ep) {
                     result = zvk_common::Error{zvk_common::exception_text(ep)};
                   } else {
                     result = std::move(err);
                   }
                   io_.stop();
                 });
  run_handlers();
  return result;
}

void IpcRuntime::run_handlers() {
  const blocking::Registry& jobs = *asio::use_service<blocking::Service>(io_).registry();
  while (!io_.stopped()) {
    if (jobs.pending() != 0) {
      // Ready handlers, sockets included, keep running while the result is looked for.
      const auto until = std::chrono::steady_clock::now() + kLookForResult;
      std::size_t ran = 0;
      while (ran == 0 && jobs.pending() != 0 && std::chrono::steady_clock::now() < until) ran = io_.poll();
      if (ran != 0) continue;
    }
    io_.run_one();
  }
}

asio::awaitable<zvk_common::Error> ipc_accept_loop(std::string postfix, BlockingPool& blocking) {
  auto executor = co_await asio::this_coro::executor;
  auto listener = co_await create_ipc_listener(postfix);
  if (!listener) co_return zvk_common::Error{listener.error().text()};

  static zvk_common::log::LogThrottle accept_failures{kAcceptLogWindow};
  static zvk_common::log::LogThrottle refusals{kAcceptLogWindow};
  asio::steady_timer retry_timer(executor);
  auto open = std::make_shared<OpenConnections>(executor, blocking);
  for (;;) {
    auto accepted = co_await listener->accept_socket();
    if (!accepted) {
      if (auto [emit, count] = accept_failures.tick(); emit)
        LOG_ERROR(kLogTarget, "{}",
                  zvk_common::log::with_count("Couldn't get client: " + accepted.error().text(), count));
      retry_timer.expires_after(kAcceptRetryDelay);
      co_await retry_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // The peer check comes first, so a refused peer is closed before anything
    // is spent on it; the check logged why.
    bool admit = !is_protected_postfix(postfix) || ipc_auth::authorize_ipc_peer(accepted->native_handle(), postfix);
    if (admit) {
      if (auto why = over_limits(open->count, accepted->native_handle())) {
        admit = false;
        if (auto [emit, count] = refusals.tick(); emit)
          LOG_WARN(kLogTarget, "{}",
                   zvk_common::log::with_count(
                       fmt::format("Refused ipc connection, too many open: postfix={}, {}", postfix, *why), count));
      }
    }
    if (admit) {
      IpcConnection connection(std::move(*accepted));
      // A connection task that throws ends alone; its cause is logged, never dropped.
      asio::co_spawn(executor, serve_in_slot(std::move(connection), postfix, blocking, ConnectionSlot(open)),
                     [postfix](std::exception_ptr ep) {
                       if (ep)
                         LOG_ERROR(kLogTarget, "ipc '{}' connection task failed: {}", postfix,
                                   zvk_common::exception_text(ep));
                     });
    } else {
      boost::system::error_code ignored;
      accepted->close(ignored);
    }
    // Every task that became ready meanwhile runs before the next accept, so
    // a flood of connections cannot starve the connections already open.
    co_await asio::post(executor, asio::use_awaitable);
  }
}

asio::awaitable<void> serve_ipc_connection(IpcConnection connection, std::string postfix, BlockingPool& blocking) {
  const bool service = is_service_postfix(postfix);
  for (;;) {
    auto next = co_await connection.next();
    if (!next) {
      LOG_TRACE(kLogTarget, "ipc '{}' connection closed: {}", postfix, next.error().text());
      co_return;
    }
    if (!*next) {
      if (service) co_return;
      continue;
    }
    Data message = std::move(**next);
    if (service && !message.is<zvk_common::ipc_data::data::SyncConfig>()) {
      if (zvk_common::log::level_enabled(zvk_common::log::Level::Warn)) {
        auto peer = ::platform::peer_credentials(connection.native_handle());
        LOG_WARN(kLogTarget,
                 "Rejected non-sync data on protected _service IPC channel: postfix={}, data_kind=Discriminant({}), "
                 "peer_uid={}",
                 postfix, message.index(), optional_text(peer.uid));
      }
      co_return;
    }
    co_await handle_ipc_message(connection, std::move(message), blocking);
  }
}

}  // namespace vodozarezuv::ipc
