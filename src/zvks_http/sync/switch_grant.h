#pragma once
// Registration of a switch-sides grant with the API server: proves that this
// device knows the switch code without sending the code (only a verifier
// derived from it), signed with the device key. One retry when the server
// rejects our clock, with the server's time.
//
// The IPC handler starts register_switch_grant(code) as a task on its runtime
// for every SwitchSidesRequest and does not wait for it:
//   co_spawn(executor, register_switch_grant(std::move(code)), detached);
// The outcome shows only in the log.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/zvk_common/src/base/error.h"

namespace vodozarezuv::zvks_http::sync {

// The domain tags shared with the API server; each ends in its zero byte.
inline constexpr std::array<std::uint8_t, 22> SWITCH_VERIFIER_TAG = {
    'p', 'e', 'l', 'm', 'o', 'r', 'a', '-', 's', 'w', 'i', 't', 'c', 'h', '-', 'c', 'o', 'd', 'e', '-', '1', 0};
inline constexpr std::array<std::uint8_t, 13> SWITCH_GRANT_TAG = {'p', 'e', 'l', 'm', 'o', 'r', 'a',
                                                                 '-', 'g', 'r', 'n', 't', 0};

// Standard Base64 (padded) of SHA-256 of the code's bytes: 44 characters.
std::string switch_code_hash(std::string_view code);
// Standard Base64 of SHA-256 of the verifier tag and the code hash text.
std::string switch_code_verifier(std::string_view code);

// The reply's reading: accepted, rejected with the server's time, or the
// record to write.
struct SwitchGrantReply {
  enum class Kind { Accepted, RetryAt, Rejected, MissingAccepted, Invalid } kind = Kind::Invalid;
  std::int64_t server_time = 0;  // RetryAt
  std::string parse_error;       // Invalid: the JSON reader's text
};
SwitchGrantReply read_switch_grant_reply(std::string_view body);

// Registers the grant for the code with the API server under api_base (the
// build's API base when not given). Logs its outcome; never fails.
boost::asio::awaitable<void> register_switch_grant(std::string code, std::optional<std::string> api_base = std::nullopt);

}  // namespace vodozarezuv::zvks_http::sync
