#pragma once
// IpcConnection: one local stream socket carrying one JSON Data message per
// length-prefixed frame. Owned by one task at a time; sends and receives are
// never issued concurrently.
//
//   auto conn = co_await connect_ipc_endpoint(1000, "_service");
//   if (!conn) ...;
//   const Data request{data::SyncConfig{}};
//   co_await conn->send(request);  // a named value: see the note below
//   auto reply = co_await conn->next_timeout(1000);
//   // reply: error, nullopt (a frame that is not a message), or a message
//
// A receive that loses against its deadline keeps every byte it read, so the
// next receive carries on with them.
//
// Pass send() a named message, not a temporary built inside the co_await
// expression: g++ 12 may destroy such a temporary twice.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/bytes_codec/framed.h"
#include "libs/zvk_common/src/ipc_data/data.h"

namespace vodozarezuv::ipc {

namespace asio = boost::asio;
using zvk_common::IoError;
using zvk_common::IoResult;
using zvk_common::ipc_data::Data;
using IpcSocket = asio::local::stream_protocol::socket;

// The error text of a peer that closed between frames.
inline constexpr const char* kResetByPeer = "reset by the peer";

class IpcConnection {
 public:
  // Takes over a connected, non-blocking, close-on-exec socket.
  explicit IpcConnection(IpcSocket socket);

  // Serialises the message and hands its frame to the socket in full. The
  // message is written into the send buffer at the call: await each send
  // before the next one is made.
  asio::awaitable<IoResult<void>> send(const Data& message);
  // The next message; nullopt for a frame that is not a valid message (the
  // connection stays usable); "reset by the peer" when the peer closed
  // between frames; another error when it closed inside one.
  asio::awaitable<IoResult<std::optional<Data>>> next();
  // The same against a deadline; a time-out is an error of kind TimedOut.
  asio::awaitable<IoResult<std::optional<Data>>> next_timeout(std::uint64_t timeout_ms);

  // Frame-level access for tools that speak the wire form directly.
  asio::awaitable<IoResult<void>> send_frame(std::span<const std::uint8_t> payload);
  asio::awaitable<IoResult<zvk_common::bytes_codec::Bytes>> next_frame();
  asio::awaitable<IoResult<zvk_common::bytes_codec::Bytes>> next_frame_timeout(std::uint64_t timeout_ms);

  // Sends the message text that `write(std::string&)` appends to the
  // connection's send buffer, as one frame.
  template <class Write>
  asio::awaitable<IoResult<void>> send_written(const Write& write) {
    send_text_.clear();
    write(send_text_);
    return send_text();
  }

  // A buffer that stays with the connection from message to message: a
  // request may hand it to another thread by value and give it back after.
  std::string take_spare_text() { return std::move(spare_text_); }
  void keep_spare_text(std::string text);

  int native_handle() { return framed_.stream().native_handle(); }
  IpcSocket& socket() { return framed_.stream(); }

 private:
  // The message of the frame just read into frame_.
  IoResult<std::optional<Data>> message_read(IoResult<bool> read);
  // Sends send_text_ as one frame. The buffer shrinks again at the next
  // receive, once the send is complete.
  asio::awaitable<IoResult<void>> send_text();

  zvk_common::bytes_codec::Framed<IpcSocket> framed_;
  // Reused from message to message (one send and one receive at a time).
  std::string send_text_;
  zvk_common::bytes_codec::Bytes frame_;
  std::string spare_text_;
};

// Connects to a socket path. Failures of the system (no such file, refused)
// come at once; a connect still unfinished at the deadline is TimedOut.
asio::awaitable<IoResult<IpcConnection>> connect_ipc(std::string path, std::uint64_t timeout_ms);

// Connects to one of the effective user's channels (or, for a root thread
// that switched it on, to the main channel of the user running "--server").
asio::awaitable<IoResult<IpcConnection>> connect_ipc_endpoint(std::uint64_t timeout_ms, std::string postfix);

// The socket path of the main channel of the user whose session runs this
// executable as "--server".
zvk_common::Result<std::string> resolve_user_main_ipc();

// USER_MAIN_IPC_SWITCH: per thread, off until set on that thread.
bool& user_main_ipc_switch();

// A local stream socket, non-blocking and close-on-exec, for the executor.
IoResult<IpcSocket> open_ipc_socket(const asio::any_io_executor& executor);

}  // namespace vodozarezuv::ipc
