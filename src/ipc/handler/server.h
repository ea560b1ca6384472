#pragma once
// The IPC server: the accept loop, one task per admitted connection, and the
// runtime they run on (one thread for every task, a pool of workers for
// blocking configuration work).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <string>

#include "libs/zvk_common/src/base/error.h"
#include "src/ipc/connection.h"
#include "src/ipc/handler/handler.h"
#include "src/ipc/postfix.h"

namespace vodozarezuv::ipc {

// Accepts forever; gives an error only when the listener cannot be created.
boost::asio::awaitable<zvk_common::Error> ipc_accept_loop(std::string postfix, BlockingPool& blocking);

// Reads one message after the other and hands each admitted one to the
// handler; on `_service` only SyncConfig is admitted.
boost::asio::awaitable<void> serve_ipc_connection(IpcConnection connection, std::string postfix,
                                                  BlockingPool& blocking);

// The runtime of the server. Construction throws when the platform cannot
// give it its I/O driver or threads.
class IpcRuntime {
 public:
  IpcRuntime();
  ~IpcRuntime();
  IpcRuntime(const IpcRuntime&) = delete;
  IpcRuntime& operator=(const IpcRuntime&) = delete;

  // Runs the accept loop on the calling thread until it ends.
  zvk_common::Error run_accept_loop(std::string postfix);

  boost::asio::io_context& io() { return io_; }
  BlockingPool& blocking() { return blocking_; }

 private:
  // Runs the runtime's handlers until it stops.
  void run_handlers();

  boost::asio::io_context io_{1};
  BlockingPool blocking_;
};

}  // namespace vodozarezuv::ipc
