/*
 * Creates the listening Unix socket for a postfix and accepts connections on it. Creation first
 * secures the parent directory, then probes the path for a running instance, clears the path
 * unless one answers, and finally binds, sets the socket mode and records the pid. The order
 * matters: the later steps rely on a directory that other users cannot change. Accepting works on
 * the native descriptor and waits through asio only when no connection is queued.
 */
#include "src/ipc/listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "libs/platform/posix/os_error.h"
#include "libs/platform/posix/peer.h"
#include "libs/platform/posix/proc.h"
#include "libs/platform/posix/system.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "libs/zvk_common/src/log/log.h"
#include "src/ipc/ipc_auth.h"
#include "src/ipc/ipc_fs.h"
#include "src/ipc/postfix.h"
#include "src/ipc/text.h"

namespace vodozarezuv::ipc {

namespace {

using zvk_common::IoKind;
namespace data = zvk_common::ipc_data::data;

constexpr const char* kTarget = "vodozarezuv::ipc";
constexpr const char* kFsTarget = "vodozarezuv::ipc::ipc_fs";
// Given to the connect and again to the wait for a reply, so one service probe may use it twice.
constexpr std::uint64_t kProbeTimeoutMs = 1000;
constexpr int kBacklog = 1024;

IoError plain(std::string text) { return IoError{IoKind::Other, std::move(text)}; }

// The pid file names a process of the same program, so the socket may well be
// that instance's.
bool pid_names_sibling_instance(std::uint32_t pid) {
  // Both pointers refer into this snapshot, and both point at one entry if the file holds our own
  // pid. A process missing from the snapshot gives false. An equal name is only a hint, as pids
  // are reused; the caller answers it with an extra probe and never decides on it alone.
  const auto snapshot = platform::process_snapshot();
  const platform::ProcessInfo* theirs = nullptr;
  const platform::ProcessInfo* ours = nullptr;
  const pid_t self = ::getpid();
  for (const auto& p : snapshot) {
    if (static_cast<std::uint32_t>(p.pid) == pid) theirs = &p;
    if (p.pid == self) ours = &p;
  }
  return theirs && ours && theirs->name == ours->name;
}

// Only Alive protects the path. Dead and Foreign both let it be cleared, but Dead may be probed
// once more while Foreign is final.
enum class Probe { Dead, Alive, Foreign };

// Whether the process listening on the other end of a probe connection is an
// instance of this very program run by our own user. Anyone else could have
// bound the path before the directory was repaired, and leaving such a
// listener in place would hand it every client's configuration.
zvk_common::Result<void> check_probe_peer(const platform::PeerCredentials& peer) {
  // An unknown uid or pid counts as a failure, so a peer is accepted only when every check could
  // be made.
  if (!peer.uid || *peer.uid != platform::effective_uid()) return zvk_common::fail("listener of another user");
  if (!peer.pid) return zvk_common::fail("listener pid unknown");
  auto theirs = ipc_auth::peer_executable_path(*peer.pid);
  if (!theirs) return std::unexpected(theirs.error());
  auto own_raw = platform::current_executable_path();
  if (!own_raw) return zvk_common::fail("current executable unknown: " + platform::os_error_text(own_raw.error().value()));
  // Resolves links in our own path before it is compared with the peer's and shown in the error
  // text.
  auto own = platform::canonical_path(*own_raw);
  if (!own) return zvk_common::fail("current executable unknown: " + platform::os_error_text(own.error().value()));
  if (!ipc_auth::same_executable_path(*theirs, *own))
    return zvk_common::fail("listener executable '" + *theirs + "' is not '" + *own + "'");
  return {};
}

// Decides in stages: no connection means Dead, a protected postfix must also pass the peer check,
// and a service postfix must answer a request as well. For other postfixes the connection itself
// is proof enough.
asio::awaitable<Probe> probe_endpoint(const std::string& postfix) {
  auto conn = co_await connect_ipc_endpoint(kProbeTimeoutMs, postfix);
  if (!conn) co_return Probe::Dead;
  // Protected channels live in the shared directory, where another user may
  // have been first; private ones sit in a directory only their user can use.
  if (is_protected_postfix(postfix)) {
    const auto peer = platform::peer_credentials(conn->native_handle());
    if (auto ours = check_probe_peer(peer); !ours) {
      LOG_WARN(kTarget,
               "Ignoring foreign listener on ipc{} socket, taking the path over: peer_uid={}, peer_pid={}, err={}",
               postfix, optional_text(peer.uid), optional_text(peer.pid), ours.error().text());
      co_return Probe::Foreign;
    }
  }
  if (!is_service_postfix(postfix)) co_return Probe::Alive;
  // A named value, not a temporary inside co_await: g++ 12 may destroy such
  // temporaries twice.
  const Data request{data::SyncConfig{}};
  if (!co_await conn->send(request)) co_return Probe::Dead;
  // The result has two layers, and either one being empty counts as Dead. A process that accepts
  // but does not answer in time therefore does not keep the path.
  auto reply = co_await conn->next_timeout(kProbeTimeoutMs);
  if (!reply || !*reply) co_return Probe::Dead;
  // A SyncConfig reply must carry a value to count. A SecurityConfigError also proves a running
  // instance, since something understood the request and answered it. Any other message is Dead.
  if (const auto* sync = (*reply)->get<data::SyncConfig>()) co_return sync->value.has_value() ? Probe::Alive : Probe::Dead;
  co_return (*reply)->is<data::SecurityConfigError>() ? Probe::Alive : Probe::Dead;
}

// Removes the stale socket; failures only matter through the bind that follows.
void remove_stale_socket(const std::string& postfix, const std::string& socket_path, const std::string& dir,
                         const std::string& name) {
  // Wrapped in a lambda so that each early return ends at the single log statement below.
  auto removed = [&]() -> zvk_common::Result<void> {
    int fd = ipc_fs::open_dir_no_follow(dir);
    if (fd < 0) {
      // Without the directory there can be no socket in it, so nothing is left to remove.
      if (errno == ENOENT) return {};
      return zvk_common::fail("failed to open ipc parent dir for stale socket cleanup (no-follow): path=" +
                              socket_path + ", parent=" + dir +
                              ", err=" + IoError::from_errno(errno).message);
    }
    auto result = ipc_fs::remove_ipc_parent_entry(fd, dir, name);
    ::close(fd);
    return result;
  }();
  if (!removed)
    LOG_DEBUG(kFsTarget, "Failed to remove stale ipc socket via secure parent fd: postfix={}, err={}", postfix,
              removed.error().text());
}

// Removes the socket and then its pid file, stopping at the first failure. Unlike the stale socket
// cleanup, a failure here is returned and ends the start: it runs after the directory's owner or
// mode was repaired, when entries may date from a time others could write there.
zvk_common::Result<void> scrub_dir(const std::string& postfix, const std::string& dir, const std::string& name) {
  int fd = ipc_fs::open_dir_no_follow(dir);
  if (fd < 0)
    return zvk_common::fail("failed to open ipc parent dir for scrub (no-follow): postfix=" + postfix +
                            ", parent=" + dir + ", err=" + IoError::from_errno(errno).message);
  auto result = ipc_fs::remove_ipc_parent_entry(fd, dir, name);
  if (result) result = ipc_fs::remove_ipc_parent_entry(fd, dir, name + ".pid");
  ::close(fd);
  return result;
}

// Owns the descriptor by hand until the acceptor takes it over, so each failure before that point
// must close it.
IoResult<asio::local::stream_protocol::acceptor> bind_and_listen(const asio::any_io_executor& executor,
                                                                 const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.find('\0') != std::string::npos)
    return zvk_common::io_fail(IoKind::InvalidInput, "paths must not contain interior null bytes");
  // One byte is kept for the closing NUL, which the zeroed address supplies. On Linux sun_path has
  // 108 bytes, so a path of 107 bytes fits and one of 108 is refused.
  if (path.size() >= sizeof addr.sun_path)
    return zvk_common::io_fail(IoKind::InvalidInput, "path must be shorter than SUN_LEN");
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  // Counts the header, the path and its NUL, not the whole struct. On Linux a path of 20 bytes
  // gives 2 + 20 + 1 = 23.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd, kBacklog) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  asio::local::stream_protocol::acceptor acceptor(executor);
  boost::system::error_code ec;
  // From a successful assign on, the acceptor closes the descriptor; after a failed one it is
  // still ours to close.
  acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(zvk_common::bytes_codec::io_error_from(ec));
  }
  return acceptor;
}

}  // namespace

asio::awaitable<IoResult<IpcConnection>> IpcListener::accept() {
  auto socket = co_await accept_socket();
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return IpcConnection(std::move(*socket));
}

asio::awaitable<IoResult<IpcSocket>> IpcListener::accept_socket() {
  // Tries to accept first and waits only when the queue is empty. Readiness is no promise, as the
  // connection may be gone by then, so after each wait the loop tries again.
  for (;;) {
    // The flags are set in the same call because an accepted socket does not inherit them on
    // Linux, and a fork between two calls could leak the descriptor.
    int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      IpcSocket socket(acceptor_.get_executor());
      boost::system::error_code ec;
      socket.assign(asio::local::stream_protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        co_return std::unexpected(zvk_common::bytes_codec::io_error_from(ec));
      }
      co_return socket;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(IoError::last_os_error());
    // Waiting for readiness takes nothing from the queue, so an accept that is
    // abandoned here loses no connection.
    boost::system::error_code ec;
    // as_tuple returns the errors of the wait as values, but asio can still throw when the
    // coroutine itself was cancelled. Both ways end in the same ec.
    try {
      std::tie(ec) = co_await acceptor_.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    } catch (const boost::system::system_error& e) {
      ec = e.code();
    }
    if (ec) co_return std::unexpected(zvk_common::bytes_codec::io_error_from(ec));
  }
}

// A foreign listener gives false here, just like no listener at all.
asio::awaitable<bool> probe_existing_ipc_endpoint(std::string postfix) {
  co_return co_await probe_endpoint(postfix) == Probe::Alive;
}

asio::awaitable<IoResult<IpcListener>> create_ipc_listener(std::string postfix) {
  const std::string path = zvk_common::config::ipc_socket_path(postfix);
  const std::filesystem::path fs_path(path);
  const std::string dir = fs_path.parent_path().string();
  if (dir.empty() || !fs_path.has_parent_path()) co_return std::unexpected(plain("invalid ipc path: " + path));

  // Must come before the pid file is read and the path probed, so that both happen in a directory
  // with the right owner and mode.
  auto repaired = ipc_fs::secure_ipc_parent_dir(dir, postfix);
  if (!repaired) co_return std::unexpected(plain(repaired.error().text()));

  // A pid file naming a sibling earns a second try if the first probe finds nothing, which helps
  // an instance that is slow to answer. Without such a file there is exactly one probe.
  Probe probe = Probe::Dead;
  if (auto pid = ipc_fs::read_ipc_pid_file(path); pid && pid_names_sibling_instance(*pid))
    probe = co_await probe_endpoint(postfix);
  // A foreign listener stays foreign: one warning is enough.
  if (probe == Probe::Dead) probe = co_await probe_endpoint(postfix);
  // With a live instance its socket is left in place, so the bind below fails with address in use
  // and the caller gets that error instead of taking the path over.
  if (probe != Probe::Alive) {
    const std::string name = fs_path.filename().string();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name))
      co_return std::unexpected(plain("invalid ipc path: " + path));
    remove_stale_socket(postfix, path, dir, name);
    // A repaired directory was open to others or had the wrong owner, so the pid file goes too,
    // and this time failure is fatal.
    if (*repaired) {
      if (auto scrubbed = scrub_dir(postfix, dir, name); !scrubbed)
        co_return std::unexpected(plain(scrubbed.error().text()));
    }
  }

  auto acceptor = bind_and_listen(co_await asio::this_coro::executor, path);
  if (!acceptor) {
    LOG_ERROR(kTarget, "Failed to start ipc{} server at path {}: {}", postfix, path, acceptor.error().text());
    co_return std::unexpected(std::move(acceptor.error()));
  }
  if (is_service_postfix(postfix))
    LOG_INFO(kTarget, "Started protected ipc service server: postfix={}", postfix);
  else
    LOG_INFO(kTarget, "Started ipc{} server at path: {}", postfix, path);

  // Connecting to a Unix socket needs write permission on it under Linux. 0666 lets every user
  // reach a protected channel, while 0600 keeps the others to their owner.
  const mode_t mode = is_protected_postfix(postfix) ? 0666 : 0600;
  if (::chmod(path.c_str(), mode) != 0) {
    // Taken before logging and unlinking, which may change errno. The socket file is then removed
    // so that no path with the wrong mode stays behind.
    auto err = IoError::last_os_error();
    LOG_ERROR(kTarget, "Failed to set permissions on ipc{} socket at path {}: {}", postfix, path, err.text());
    ::unlink(path.c_str());
    co_return std::unexpected(std::move(err));
  }
  // Written only after the bind, so a failed start does not replace the pid of the instance that
  // holds the socket. Failure is just logged, as later starts use the file merely as a hint.
  if (auto written = ipc_fs::write_ipc_pid_file(path); !written)
    LOG_WARN(kFsTarget, "Failed to write pid file for postfix '{}', path='{}', err={}", postfix,
             ipc_fs::pid_file_path(path), written.error().text());
  co_return IpcListener(std::move(*acceptor), std::move(postfix), path);
}

}  // namespace vodozarezuv::ipc
