#pragma once
// The listening side of a channel. create_ipc_listener makes the socket
// directory safe, leaves a live older instance alone, clears what a dead one
// left, binds (backlog 1024), sets the socket mode and writes the pid file.
//
//   auto listener = co_await create_ipc_listener("_service");
//   if (!listener) return listener.error();     // the daemon cannot serve
//   for (;;) {
//     auto conn = co_await listener->accept();
//     if (!conn) { LOG_ERROR(..., "Couldn't get client: {}", conn.error().text()); continue; }
//     if (is_protected_postfix(listener->postfix()) &&
//         !ipc_auth::authorize_ipc_peer(conn->native_handle(), listener->postfix()))
//       continue;                               // dropping it closes the socket
//     co_spawn(..., serve(std::move(*conn)), detached);
//   }

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <string>

#include "src/ipc/connection.h"

namespace vodozarezuv::ipc {

class IpcListener {
 public:
  IpcListener(asio::local::stream_protocol::acceptor acceptor, std::string postfix, std::string path)
      : acceptor_(std::move(acceptor)), postfix_(std::move(postfix)), path_(std::move(path)) {}

  // The next connection, its socket non-blocking and close-on-exec.
  asio::awaitable<IoResult<IpcConnection>> accept();
  // The same without the connection's buffers, for a caller that may refuse
  // the peer before spending anything on it.
  asio::awaitable<IoResult<IpcSocket>> accept_socket();

  const std::string& postfix() const { return postfix_; }
  const std::string& path() const { return path_; }
  int native_handle() { return acceptor_.native_handle(); }

 private:
  asio::local::stream_protocol::acceptor acceptor_;
  std::string postfix_;
  std::string path_;
};

// The error text says which step failed; a live older instance makes the
// bind fail with kind AddrInUse.
asio::awaitable<IoResult<IpcListener>> create_ipc_listener(std::string postfix);

// Whether something serves the channel: it accepts, and on "_service" it
// answers a configuration read within 1000 ms.
asio::awaitable<bool> probe_existing_ipc_endpoint(std::string postfix);

}  // namespace vodozarezuv::ipc
