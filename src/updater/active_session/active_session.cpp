/*
 * Asks the application of each user with a graphical session whether it has active connections,
 * and turns the answers into one yes or no. The users are asked one after another over IPC, and a
 * peer's identity is checked before anything is sent to it. The first active connection or failure
 * ends the query. The blocking wrapper runs the coroutine on an event loop of its own and turns
 * failures and exceptions into a logged false.
 */
#include "src/updater/active_session/active_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "libs/platform/posix/peer.h"
#include "libs/platform/posix/proc.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "libs/zvk_common/src/log/log.h"
#include "src/ipc/connection.h"
#include "src/ipc/ipc_auth.h"
#include "src/session/gui_users.h"

namespace vodozarezuv::updater {

namespace {

namespace asio = boost::asio;
namespace data = zvk_common::ipc_data::data;
using zvk_common::Result;
using zvk_common::fail;

constexpr const char* kTarget = "vodozarezuv::updater";
constexpr std::uint64_t kConnectTimeoutMs = 1000;
constexpr std::uint64_t kReplyTimeoutMs = 1000;

// The peer must be the user asked for, running the application's own executable.
bool peer_is_user_app(int fd, std::uint32_t uid, const std::string& expected) {
  auto creds = platform::peer_credentials(fd);
  if (!creds.uid || *creds.uid != uid) return false;
  if (!creds.pid || *creds.pid < 1) return false;
  // The uid alone would admit any program of that user, so the executable behind the pid has to
  // match too.
  auto peer_path = ipc::ipc_auth::peer_executable_path(*creds.pid);
  if (!peer_path) return false;
  // The expected path is resolved before the comparison; when that fails, the peer is refused.
  auto canonical_expected = platform::canonical_path(expected);
  if (!canonical_expected) return false;
  return ipc::ipc_auth::same_executable_path(*peer_path, *canonical_expected);
}

}  // namespace

std::string expected_user_executable() {
  return "/Applications/" + zvk_common::config::app_bundle_name() + ".app/Contents/MacOS/" +
         zvk_common::config::app_name_value();
}

asio::awaitable<Result<bool>> query_active_connections(std::string root_prefix) {
  auto users = ipc::gui_session_users();
  // Without graphical users the loop is skipped and the answer is true.
  for (std::uint32_t uid : users) {
    const std::string id = std::to_string(uid);
    std::string path = zvk_common::config::ipc_parent_dir(uid, "") + "/ipc";
    auto conn = co_await ipc::connect_ipc(path, kConnectTimeoutMs);
    if (!conn) co_return fail("IPC connection failed for uid " + id + ": " + conn.error().text());
    if (!peer_is_user_app(conn->native_handle(), uid, root_prefix + expected_user_executable()))
      co_return fail("IPC connection failed for uid " + id + ": Rejected user IPC peer for uid " + id);
    const ipc::Data question{data::HasNoActiveConns{}};
    if (auto sent = co_await conn->send(question); !sent)
      co_return fail("IPC send failed for uid " + id + ": " + sent.error().text());
    auto reply = co_await conn->next_timeout(kReplyTimeoutMs);
    if (!reply) {
      if (reply.error().text() == ipc::kResetByPeer) co_return fail("active-connection IPC closed for uid " + id);
      co_return fail("active-connection IPC failed for uid " + id + ": " + reply.error().text());
    }
    const data::HasNoActiveConns* answer = *reply ? (*reply)->get<data::HasNoActiveConns>() : nullptr;
    // HasNoActiveConns goes out without a value as the question and comes back with one as the
    // answer. An empty reply, another message or a missing value is an error, so it cannot pass
    // for a yes.
    if (!answer || !answer->value) co_return fail("unexpected active-connection IPC response for uid " + id);
    // One user with an active connection settles it; the remaining users are not asked.
    if (!*answer->value) co_return false;
  }
  co_return true;
}

bool no_active_session_under(const std::string& root_prefix) {
  Result<bool> result = fail("");
  try {
    asio::io_context runtime(1);
    auto future = asio::co_spawn(runtime, query_active_connections(root_prefix), asio::use_future);
    // run() returns once the coroutine has ended, so get() does not wait; it rethrows what the
    // coroutine threw, and the handler below turns that into an error.
    runtime.run();
    result = future.get();
  } catch (const std::exception& e) {
    result = fail(std::string("failed to create IPC runtime: ") + e.what());
  }
  if (result) return *result;
  LOG_WARN(kTarget, "[root-update] Unable to determine active connection state; deferring update: {}",
           result.error().text());
  return false;
}

bool no_active_session() { return no_active_session_under({}); }

}  // namespace vodozarezuv::updater
