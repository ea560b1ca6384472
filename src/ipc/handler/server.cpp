#include "src/ipc/handler/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "libs/platform/posix/peer.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/log/throttle.h"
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
  io_.run();
  return result;
}

asio::awaitable<zvk_common::Error> ipc_accept_loop(std::string postfix, BlockingPool& blocking) {
  auto executor = co_await asio::this_coro::executor;
  auto listener = co_await create_ipc_listener(postfix);
  if (!listener) co_return zvk_common::Error{listener.error().text()};

  static zvk_common::log::LogThrottle accept_failures{kAcceptLogWindow};
  asio::steady_timer retry_timer(executor);
  for (;;) {
    auto accepted = co_await listener->accept();
    if (!accepted) {
      if (auto [emit, count] = accept_failures.tick(); emit)
        LOG_ERROR(kLogTarget, "{}",
                  zvk_common::log::with_count("Couldn't get client: " + accepted.error().text(), count));
      retry_timer.expires_after(kAcceptRetryDelay);
      co_await retry_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (is_protected_postfix(postfix) && !ipc_auth::authorize_ipc_peer(accepted->native_handle(), postfix))
      continue;  // the socket closes here; the check logged why
    // A connection task that throws ends alone; its cause is logged, never dropped.
    asio::co_spawn(executor, serve_ipc_connection(std::move(*accepted), postfix, blocking),
                   [postfix](std::exception_ptr ep) {
                     if (ep)
                       LOG_ERROR(kLogTarget, "ipc '{}' connection task failed: {}", postfix,
                                 zvk_common::exception_text(ep));
                   });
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
