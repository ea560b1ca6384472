#pragma once
// Test fixture of the handler's tests: serve_ipc_connection on one end of a
// socket pair in a temporary HOME; the test speaks on the other end with an
// IpcConnection of its own.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "libs/testing/testing.h"
#include "libs/zvk_common/src/ipc_data/data.h"
#include "src/ipc/handler/server.h"

namespace vodozarezuv::ipc::testing {

namespace data = zvk_common::ipc_data::data;

template <std::size_t... I>
Data default_of(std::size_t index, std::index_sequence<I...>) {
  Data d;
  ((index == I ? (d.value.template emplace<I>(), true) : false) || ...);
  return d;
}
inline Data default_of(std::size_t index) {
  return default_of(index, std::make_index_sequence<zvk_common::ipc_data::kDataVariantCount>());
}

class ConnectionTask : public ::testing::Test {
 protected:
  ConnectionTask() { reconnect(); }

  // A fresh socket pair; the next serve() serves its server end.
  void reconnect() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    server_fd_ = sv[0];
    peer_.emplace(IpcSocket(*io_, asio::local::stream_protocol(), sv[1]));
  }

  void serve(const std::string& postfix = "_test") {
    const int fd = server_fd_;
    asio::co_spawn(*io_,
                   [this, postfix, fd]() -> asio::awaitable<void> {
                     // A named value: g++ 12 may destroy a temporary inside co_await twice.
                     IpcConnection conn(IpcSocket(*io_, asio::local::stream_protocol(), fd));
                     co_await serve_ipc_connection(std::move(conn), postfix, pool_);
                     ended_ = true;
                   },
                   asio::detached);
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    auto f = asio::co_spawn(*io_, std::move(op), asio::use_future);
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_->run_one();
    return f.get();
  }

  IoResult<void> send(const Data& d) { return run(peer_->send(d)); }
  IoResult<void> send_text(const std::string& text) {
    return run(peer_->send_frame(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  }
  IoResult<std::optional<Data>> next(std::uint64_t timeout_ms = 10000) { return run(peer_->next_timeout(timeout_ms)); }

  // The reply to one request (a default Data when none came).
  Data ask(const Data& request) {
    EXPECT_TRUE(send(request));
    auto reply = next();
    EXPECT_TRUE(reply && *reply) << (reply ? "no message" : reply.error().text());
    return reply && *reply ? **reply : Data{};
  }

  // The handler answered nothing and the connection stays: a read times out,
  // then a NatType request gets its reply as the next frame.
  void expect_no_reply(const std::string& what) {
    auto reply = next(150);
    EXPECT_FALSE(reply) << what << ": " << zvk_common::ipc_data::data_variant_name(**reply);
    if (reply) return;
    EXPECT_TRUE(send(Data{data::NatType{}})) << what;
    auto nat = next();
    ASSERT_TRUE(nat && *nat) << what;
    EXPECT_TRUE((*nat)->is<data::NatType>()) << what << ": " << zvk_common::ipc_data::data_variant_name(**nat);
  }

  // Serves the runtime's ready handlers for a while (the request is then
  // suspended wherever it waits).
  void run_for(std::chrono::milliseconds d) { io_->run_for(d); }

  zvk_testing::TempHome home_;
  std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>(1);
  // Keeps run_one() waiting instead of stopping the context when a task ends.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_->get_executor()};
  BlockingPool pool_{2};
  int server_fd_ = -1;
  std::optional<IpcConnection> peer_;
  bool ended_ = false;
};

}  // namespace vodozarezuv::ipc::testing
