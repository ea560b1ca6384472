#pragma once
// Beast's WebSocket client over the owned byte stream, and the teardown
// Beast closes that stream with.

#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <utility>

#include "libs/zvk_common/src/tcp/byte_stream.h"

namespace zvk_common::tcp {

// Found by Beast through argument-dependent lookup: the closing alert of a
// TLS layer (or the end of sending on TCP), then the stream is closed.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type, ByteStream& stream, TeardownHandler&& handler) {
  stream.async_shutdown([&stream, h = std::decay_t<TeardownHandler>(std::forward<TeardownHandler>(handler))](
                            error_code) mutable {
    stream.close();
    std::move(h)(error_code{});
  });
}

// Beast closes a stream this way when its own timers end an operation.
inline void beast_close_socket(ByteStream& stream) { stream.close(); }

inline void teardown(boost::beast::role_type, ByteStream& stream, error_code& ec) {
  stream.close();
  ec = {};
}

}  // namespace zvk_common::tcp

namespace zvk_common::websocket {

using WsStream = boost::beast::websocket::stream<tcp::ByteStream>;

}  // namespace zvk_common::websocket
