#pragma once
// Whether anyone is being served remotely: every user with a graphical
// session is asked over that user's own IPC channel. Any doubt counts as an
// active session, so an update never starts under a user's feet.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "libs/zvk_common/src/base/error.h"

namespace vodozarezuv::updater {

// True when no user's process reports an active remote connection; false
// when one does or when the query fails (logged). Blocking.
bool no_active_session();

// The query itself: true when every user answered "no active connection".
// `root_prefix` is put before the expected executable path; it is empty in
// the service and set only by tests.
boost::asio::awaitable<zvk_common::Result<bool>> query_active_connections(std::string root_prefix = {});

// As no_active_session, with the expected executable under `root_prefix`.
bool no_active_session_under(const std::string& root_prefix);

// "/Applications/" + bundle name + ".app/Contents/MacOS/" + application name.
std::string expected_user_executable();

}  // namespace vodozarezuv::updater
