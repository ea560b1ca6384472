#pragma once
// handle_ipc_message: the service's answer to one IPC request. It writes at
// most one reply on the request's connection; every failure it survives is
// either answered to the peer or logged.

#include <boost/asio/awaitable.hpp>

#include "libs/zvk_common/src/ipc_data/data.h"
#include "src/ipc/connection.h"
#include "src/ipc/handler/blocking_pool.h"

namespace vodozarezuv::ipc {

boost::asio::awaitable<void> handle_ipc_message(IpcConnection& connection, zvk_common::ipc_data::Data request,
                                                BlockingPool& blocking);

}  // namespace vodozarezuv::ipc
