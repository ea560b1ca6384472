// ipc_test_server: drives the IPC listener for the end-to-end tests until the
// daemon's own accept loop serves them.
//
//   ipc_test_server POSTFIX [--silent]
//   ipc_test_server --server             prints "ready", then waits forever
//   ipc_test_server resolve-user-main    prints the user main channel's path
//                                        or "error: " and the reason
//
// Creates the listener for POSTFIX and prints "listening" (or "error: " and
// the error's kind and text, exit status 1). Every accepted connection on a
// protected postfix passes the peer check first. A configuration read
// (SyncConfig without content) is answered with SyncConfig carrying default
// records; with --silent nothing is ever answered. Each admitted connection
// prints "accepted". Log records go to standard error.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "src/ipc/ipc_auth.h"
#include "src/ipc/listener.h"
#include "src/ipc/postfix.h"

namespace {

namespace asio = boost::asio;
namespace ipc = vodozarezuv::ipc;
namespace data = zvk_common::ipc_data::data;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

asio::awaitable<void> serve(ipc::IpcConnection conn, bool silent) {
  for (;;) {
    auto message = co_await conn.next();
    if (!message) co_return;
    if (silent || !*message) continue;
    if (const auto* sync = (*message)->get<data::SyncConfig>(); sync && !sync->value) {
      data::SyncConfig reply;
      reply.value.emplace();
      const ipc::Data answer{std::move(reply)};
      if (!co_await conn.send(answer)) co_return;
    }
  }
}

asio::awaitable<int> run(std::string postfix, bool silent) {
  auto listener = co_await ipc::create_ipc_listener(postfix);
  if (!listener) {
    say("error: kind=" + std::string(zvk_common::io_kind_name(listener.error().kind)) + ": " +
        listener.error().text());
    co_return 1;
  }
  say("listening");
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto conn = co_await listener->accept();
    if (!conn) {
      std::fprintf(stderr, "Couldn't get client: %s\n", conn.error().text().c_str());
      continue;
    }
    if (ipc::is_protected_postfix(postfix) &&
        !ipc::ipc_auth::authorize_ipc_peer(conn->native_handle(), postfix))
      continue;
    say("accepted");
    asio::co_spawn(executor, serve(std::move(*conn), silent), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--server") {
    say("ready");
    for (;;) ::pause();
  }
  if (argc == 2 && std::string_view(argv[1]) == "resolve-user-main") {
    auto path = ipc::resolve_user_main_ipc();
    say(path ? *path : "error: " + path.error().text());
    return path ? 0 : 1;
  }
  if (argc < 2 || argc > 3 || (argc == 3 && std::string_view(argv[2]) != "--silent")) {
    std::fputs("usage: ipc_test_server POSTFIX [--silent]\n", stderr);
    return 2;
  }
  asio::io_context io;
  int status = 0;
  asio::co_spawn(io, run(argv[1], argc == 3), [&](std::exception_ptr e, int s) {
    status = e ? 3 : s;
  });
  io.run();
  return status;
}
