/*
 * Carries messages over a Unix stream socket and finds the path to connect to.
 * connect_ipc_endpoint picks the path, connect_ipc races the connect against a timer, and the
 * connected socket becomes an IpcConnection. A send writes its text into a reused buffer and hands
 * it to the framing layer; a receive reads one frame, turns a clean end of stream into an error
 * and parses the bytes. Receives also shrink a send buffer that has grown, which is why a send
 * must be awaited before the next receive. In each timed race, result index 1 means that the timer
 * won.
 */
#include "src/ipc/connection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <set>
#include <variant>

#include "libs/platform/posix/proc.h"
#include "libs/platform/posix/system.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "src/ipc/ipc_auth.h"

namespace vodozarezuv::ipc {

namespace {

using zvk_common::IoKind;
using zvk_common::bytes_codec::Bytes;
using zvk_common::bytes_codec::io_error_from;
using namespace boost::asio::experimental::awaitable_operators;

// A deadline the timer can hold: a sum beyond the clock's range waits
// practically forever.
asio::steady_timer::time_point deadline_after(std::uint64_t ms) {
  using clock = asio::steady_timer::clock_type;
  const auto now = clock::now();
  // Comparing with the room left before the clock's maximum keeps the addition below from
  // overflowing: a timeout of UINT64_MAX is larger than the room and becomes max(), while 1000
  // gives now + 1 s.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now);
  if (ms >= static_cast<std::uint64_t>(room.count())) return clock::time_point::max();
  return now + std::chrono::milliseconds(ms);
}

// as_tuple returns the cancellation as a value, so the wait does not throw when the other side of
// a race finishes first.
asio::awaitable<void> wait_until(asio::steady_timer::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The buffers a connection reuses from message to message keep what its
// usual messages need; a rare large one does not stay with it.
constexpr std::size_t kKeepBuffer = 64 << 10;
constexpr std::size_t kInitialSendText = 128;

// Swapping with a fresh buffer frees the large allocation, which clear() would keep. The contents
// go with it, so call this only when they are no longer needed. A capacity of exactly 65536 bytes
// is still kept.
template <class Buffer>
void keep_small(Buffer& buffer, std::size_t initial) {
  if (buffer.capacity() <= kKeepBuffer) return;
  Buffer fresh;
  fresh.reserve(initial);
  buffer.swap(fresh);
}

IoError timed_out(const char* what) { return IoError{IoKind::TimedOut, std::string(what) + " timed out"}; }

IoResult<asio::local::stream_protocol::endpoint> endpoint_for(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return zvk_common::io_fail(IoKind::InvalidInput, "paths must not contain interior null bytes");
  // The test is >= because sun_path must also hold the terminating null: with the 108 bytes of
  // Linux, 107 characters is the longest path accepted. The endpoint constructor throws on a
  // longer one, so the length is checked first.
  if (path.size() >= sizeof(sockaddr_un::sun_path))
    return zvk_common::io_fail(IoKind::InvalidInput, "path must be shorter than SUN_LEN");
  return asio::local::stream_protocol::endpoint(path);
}

// Errors are returned as values, not thrown. The || operator waits for a side that ends without an
// exception, so a thrown connect error would leave the race waiting for its deadline.
asio::awaitable<IoResult<void>> connect_socket(IpcSocket& socket, asio::local::stream_protocol::endpoint ep) {
  boost::system::error_code ec;
  try {
    std::tie(ec) = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  } catch (const boost::system::system_error& e) {
    ec = e.code();
  }
  if (ec) co_return std::unexpected(io_error_from(ec));
  co_return IoResult<void>{};
}

}  // namespace

IpcConnection::IpcConnection(IpcSocket socket) : framed_(std::move(socket)) { send_text_.reserve(kInitialSendText); }

// Not a coroutine: the lambda runs before this function returns, so the awaitable does not depend
// on the caller's message.
asio::awaitable<IoResult<void>> IpcConnection::send(const Data& message) {
  return send_written([&message](std::string& out) { zvk_common::ipc_data::write_data_message(message, out); });
}

asio::awaitable<IoResult<void>> IpcConnection::send_text() {
  return framed_.send(std::span(reinterpret_cast<const std::uint8_t*>(send_text_.data()), send_text_.size()));
}

// A text that has grown past the limit is dropped together with its contents; only the capacity of
// the buffer is meant to be reused.
void IpcConnection::keep_spare_text(std::string text) {
  spare_text_ = std::move(text);
  keep_small(spare_text_, 0);
}

asio::awaitable<IoResult<void>> IpcConnection::send_frame(std::span<const std::uint8_t> payload) {
  return framed_.send(payload);
}

namespace {
// A frame read into the caller's buffer; a clean end between frames is
// "reset by the peer".
IoResult<void> frame_or_reset(IoResult<bool> got) {
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got) return zvk_common::io_fail(IoKind::ConnectionReset, kResetByPeer);
  return {};
}
}  // namespace

// Reads into a local buffer because the bytes are handed to the caller, whereas next() reuses
// frame_ for a frame it parses itself.
asio::awaitable<IoResult<Bytes>> IpcConnection::next_frame() {
  keep_small(send_text_, kInitialSendText);
  Bytes frame;
  auto read = co_await framed_.next_into(frame);
  auto got = frame_or_reset(std::move(read));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return frame;
}

asio::awaitable<IoResult<Bytes>> IpcConnection::next_frame_timeout(std::uint64_t timeout_ms) {
  // A receive error is an ordinary result of next_frame, so it ends the race at once and is passed
  // on through index 0.
  auto raced = co_await (next_frame() || wait_until(deadline_after(timeout_ms)));
  if (raced.index() == 1) co_return std::unexpected(timed_out("ipc receive"));
  co_return std::move(std::get<0>(raced));
}

namespace {
std::optional<Data> parse_frame(const Bytes& frame) {
  // The reader refuses bad UTF-8, anything but one Data value, and
  // anything but JSON white space around it.
  return zvk_common::ipc_data::parse_data_message(
      std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
}
}  // namespace

asio::awaitable<IoResult<std::optional<Data>>> IpcConnection::next() {
  // The last send is complete by now: the send buffer goes back to its
  // usual size if a large message grew it.
  keep_small(send_text_, kInitialSendText);
  auto read = co_await framed_.next_into(frame_);
  co_return message_read(std::move(read));
}

// Outside the coroutine, so that its frame holds no message of its own.
IoResult<std::optional<Data>> IpcConnection::message_read(IoResult<bool> read) {
  auto got = frame_or_reset(std::move(read));
  if (!got) return std::unexpected(std::move(got.error()));
  auto message = parse_frame(frame_);
  // Only after parsing, since shrinking discards the bytes of a large frame.
  keep_small(frame_, 0);
  return message;
}

asio::awaitable<IoResult<std::optional<Data>>> IpcConnection::next_timeout(std::uint64_t timeout_ms) {
  auto frame = co_await next_frame_timeout(timeout_ms);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  co_return parse_frame(*frame);
}

IoResult<IpcSocket> open_ipc_socket(const asio::any_io_executor& executor) {
  // Setting both flags at creation leaves no moment in which a fork and exec on another thread
  // could inherit the descriptor.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  IpcSocket socket(executor);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd, ec);
  // A failed assign leaves the descriptor with this function, which must close it; after a
  // successful one the socket object owns it.
  if (ec) {
    ::close(fd);
    return std::unexpected(io_error_from(ec));
  }
  return socket;
}

asio::awaitable<IoResult<IpcConnection>> connect_ipc(std::string path, std::uint64_t timeout_ms) {
  // Taken before the path check and the socket creation, so the time they need counts against the
  // timeout.
  const auto deadline = deadline_after(timeout_ms);
  auto ep = endpoint_for(path);
  if (!ep) co_return std::unexpected(std::move(ep.error()));
  auto socket = open_ipc_socket(co_await asio::this_coro::executor);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  // The connect holds a reference to the local socket. The || operator cancels the loser and waits
  // for it to end, so the socket can be destroyed, and thereby closed, on the timeout path.
  auto raced = co_await (connect_socket(*socket, *ep) || wait_until(deadline));
  if (raced.index() == 1) co_return std::unexpected(timed_out("ipc connect"));
  if (auto& done = std::get<0>(raced); !done) co_return std::unexpected(std::move(done.error()));
  co_return IpcConnection(std::move(*socket));
}

asio::awaitable<IoResult<IpcConnection>> connect_ipc_endpoint(std::uint64_t timeout_ms, std::string postfix) {
  std::string path;
  // All three conditions must hold. Root asking for "_service", or with the switch off, still gets
  // the path from ipc_socket_path. The switch is read on the thread that runs this coroutine,
  // since the body starts only when awaited.
  if (platform::effective_uid() == 0 && postfix.empty() && user_main_ipc_switch()) {
    auto resolved = resolve_user_main_ipc();
    if (!resolved) co_return zvk_common::io_fail(IoKind::Other, resolved.error().text());
    path = std::move(*resolved);
  } else {
    path = zvk_common::config::ipc_socket_path(postfix);
  }
  co_return co_await connect_ipc(std::move(path), timeout_ms);
}

bool& user_main_ipc_switch() {
  thread_local bool on = false;
  return on;
}

zvk_common::Result<std::string> resolve_user_main_ipc() {
  auto raw = platform::current_executable_path();
  if (!raw) return zvk_common::fail(IoError::from_errno(raw.error().value()).message);
  auto own = platform::canonical_path(*raw);
  if (!own) return zvk_common::fail(IoError::from_errno(own.error().value()).message);

  const pid_t self = ::getpid();
  std::set<uid_t> uids;
  for (const auto& proc : platform::process_snapshot()) {
    // Only the first argument counts: "app --server" matches, "app --x --server" does not.
    // Processes whose executable is unknown are passed over.
    if (proc.pid == self || proc.args.size() < 2 || proc.args[1] != "--server" || !proc.exe) continue;
    auto exe = platform::canonical_path(*proc.exe);
    // Both paths are canonical, so a server started through a symbolic link to this executable
    // still matches.
    if (!exe || std::filesystem::path(*exe) != std::filesystem::path(*own)) continue;
    // One matching process without a uid fails the whole search, because the set of users would be
    // incomplete and the choice below could be wrong.
    if (!proc.uid) return zvk_common::fail("Failed to read --server process uid");
    uids.insert(*proc.uid);
  }
  const auto console = platform::console_owner_uid();
  uid_t chosen;
  // Several servers of one user count as one uid, which is taken whoever owns the console. With
  // uids {1000, 1001}, console owner 1001 is chosen, while owner 1002 or none is an error. With no
  // server found, the console owner is used if there is one.
  if (uids.size() == 1) {
    chosen = *uids.begin();
  } else if (uids.size() > 1) {
    if (!console || !uids.contains(*console))
      return zvk_common::fail("Multiple --server processes found for user main IPC");
    chosen = *console;
  } else {
    if (!console) return zvk_common::fail("No --server process found for user main IPC");
    chosen = *console;
  }
  return zvk_common::config::ipc_parent_dir(chosen, "") + "/ipc";
}

}  // namespace vodozarezuv::ipc
