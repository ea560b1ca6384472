#pragma once
// The rendezvous-server latency probe: every configured server is connected
// to at once, each connect time is recorded, and the configuration store
// keeps the fastest as the rendezvous server. The measurements are cleared
// when the pass ends.
//
// The IPC handler starts probe_rendezvous_servers() on a new thread of its
// own for every TestRendezvousServer request and never waits for it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libs/zvk_common/src/stream/stream.h"

namespace vodozarezuv::common {

inline constexpr std::uint64_t PROBE_CONNECT_TIMEOUT_MS = 18000;

// The connect a probe uses (the transports' probe_connect in the product).
using ProbeConnector = std::function<boost::asio::awaitable<zvk_common::IoResult<zvk_common::stream::TransportStream>>(
    std::string target, std::uint64_t timeout_ms)>;

// The probe thread's body: builds its runtime and runs one pass over
// rendezvous_server_candidates() with probe_connect.
void probe_rendezvous_servers();

// One pass: nothing with fewer than two candidates; otherwise every
// candidate probed concurrently, then the measurements cleared.
boost::asio::awaitable<void> probe_server_pass(std::vector<std::string> candidates, ProbeConnector connect);

// One candidate: connect to it (port 21116 added when it has none), close at
// once, record the time in microseconds under the candidate's own text, or
// -1 when the connect fails.
boost::asio::awaitable<void> probe_one_server(std::string candidate, ProbeConnector connect);

}  // namespace vodozarezuv::common
