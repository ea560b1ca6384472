#pragma once
// Settings that live in the user's own process: asked over the user's main
// IPC channel, with the locally stored values whenever it does not answer.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

#include "libs/zvk_common/src/config/records.h"

namespace vodozarezuv::ipc {

// The user's proxy setting and its "allow-websocket" value; never fails.
boost::asio::awaitable<std::pair<std::optional<zvk_common::config::Socks5Server>, std::string>>
query_proxy_from_user_server();

// The user's option map; never fails.
boost::asio::awaitable<zvk_common::config::StringMap> fetch_options_from_user_server();

}  // namespace vodozarezuv::ipc
