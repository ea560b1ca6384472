#include "src/session/user_requests.h"

#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/config/servers/servers.h"
#include "src/ipc/connection.h"

namespace vodozarezuv::ipc {

namespace {

namespace data = zvk_common::ipc_data::data;
namespace config = zvk_common::config;

constexpr std::uint64_t kConnectTimeoutMs = 1000;
constexpr std::uint64_t kReplyTimeoutMs = 1000;

// One request and one reply on the user's main channel; nullopt on any
// failure. The connection closes when this returns, or when the caller drops
// the coroutine while it waits.
boost::asio::awaitable<std::optional<Data>> ask_user_server(Data request) {
  auto conn = co_await connect_ipc_endpoint(kConnectTimeoutMs, "");
  if (!conn) co_return std::nullopt;
  if (!co_await conn->send(request)) co_return std::nullopt;
  auto reply = co_await conn->next_timeout(kReplyTimeoutMs);
  if (!reply || !*reply) co_return std::nullopt;
  co_return std::move(**reply);
}

}  // namespace

boost::asio::awaitable<std::pair<std::optional<config::Socks5Server>, std::string>>
query_proxy_from_user_server() {
  // Named values: g++ 12 may destroy a temporary inside co_await twice.
  Data request{data::SocksWs{}};
  auto reply = co_await ask_user_server(std::move(request));
  if (reply) {
    if (auto* socks = reply->get<data::SocksWs>(); socks && socks->value) {
      auto received = *socks->value;
      config::write_proxy_settings(received.first);
      config::write_option("allow-websocket", received.second);
      co_return received;
    }
  }
  co_return std::pair{config::effective_proxy_settings(), config::read_option("allow-websocket")};
}

boost::asio::awaitable<config::StringMap> fetch_options_from_user_server() {
  Data request{data::Options{}};
  auto reply = co_await ask_user_server(std::move(request));
  if (reply) {
    if (auto* options = reply->get<data::Options>(); options && options->value) {
      config::write_options(*options->value);
      co_return *options->value;
    }
  }
  co_return config::effective_options();
}

}  // namespace vodozarezuv::ipc
