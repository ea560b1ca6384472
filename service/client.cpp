// service.client: a small IPC client for tests. It lies beside the daemon and
// its file stem "service" makes it a sibling executable, so it passes the peer
// check of "_service" when it runs as root or as the console owner.
//
//   service.client [--path PATH | --postfix POSTFIX] [--connect-timeout MS] STEP...
//   STEP: send TEXT    one frame whose payload is TEXT, as it is
//         recv MS      the next frame within MS milliseconds, printed as a line
//         until PATH   waits (at most 60 s) until PATH exists, keeping the
//                      connection open meanwhile
//
// Exit status: 0 all steps done, 1 usage, 2 connect failed, 3 receive or send
// failed (the peer closed: "reset by the peer"), 4 a receive timed out. The
// error text goes to standard error.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unistd.h>

#include <chrono>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zvk_common/src/locations/locations.h"
#include "src/ipc/connection.h"

namespace {

namespace asio = boost::asio;
using vodozarezuv::ipc::IpcConnection;

struct Step {
  bool send = false;
  bool until = false;
  std::string text;
  std::uint64_t ms = 0;
};

struct Options {
  std::string path;
  std::uint64_t connect_ms = 1000;
  std::vector<Step> steps;
};

bool parse_ms(std::string_view s, std::uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

int usage() {
  std::fputs("usage: service.client [--path PATH | --postfix POSTFIX] [--connect-timeout MS] "
             "[send TEXT | recv MS | until PATH]...\n",
             stderr);
  return 1;
}

int fail(int status, const std::string& text) {
  std::fprintf(stderr, "error: %s\n", text.c_str());
  return status;
}

asio::awaitable<int> run(Options options) {
  auto conn = co_await vodozarezuv::ipc::connect_ipc(options.path, options.connect_ms);
  if (!conn) co_return fail(2, conn.error().text());
  for (const auto& step : options.steps) {
    if (step.until) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (::access(step.text.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() > deadline) co_return fail(4, "no " + step.text);
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
      }
      continue;
    }
    if (step.send) {
      auto sent = co_await conn->send_frame(
          std::span(reinterpret_cast<const std::uint8_t*>(step.text.data()), step.text.size()));
      if (!sent) co_return fail(3, sent.error().text());
      continue;
    }
    auto frame = co_await conn->next_frame_timeout(step.ms);
    if (!frame)
      co_return fail(frame.error().kind == zvk_common::IoKind::TimedOut ? 4 : 3, frame.error().text());
    std::fwrite(frame->data(), 1, frame->size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool have_path = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    bool has_value = i + 1 < argc;
    if (!has_value) return usage();
    std::string_view v = argv[++i];
    if (a == "--path") {
      options.path = v;
      have_path = true;
    } else if (a == "--postfix") {
      options.path = zvk_common::config::ipc_socket_path(v);
      have_path = true;
    } else if (a == "--connect-timeout") {
      if (!parse_ms(v, options.connect_ms)) return usage();
    } else if (a == "send") {
      options.steps.push_back(Step{true, false, std::string(v), 0});
    } else if (a == "until") {
      Step step;
      step.until = true;
      step.text = v;
      options.steps.push_back(step);
    } else if (a == "recv") {
      Step step;
      if (!parse_ms(v, step.ms)) return usage();
      options.steps.push_back(step);
    } else {
      return usage();
    }
  }
  if (!have_path) options.path = zvk_common::config::ipc_socket_path("_service");
  asio::io_context io;
  auto status = asio::co_spawn(io, run(std::move(options)), asio::use_future);
  io.run();
  return status.get();
}
