#pragma once
// JSON requests to the API server: over plain HTTP(S) with the shared HTTP
// client and, for URLs on the API server's host, through the rendezvous
// tunnel when plain HTTP fails or answers with a server error (or as the only
// path when the built-in settings ask for it).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "libs/zvk_common/src/base/error.h"

namespace vodozarezuv::common {

// The build's API base URL (HTTPS, with a path prefix).
std::string api_base_url();

// Whether the URL is on the API server's host (ASCII case ignored); never
// when the base lies under the built-in server domain, or either does not
// parse or has no host.
bool is_api_server_url(std::string_view url, std::string_view api_base);

struct PlainResponse {
  std::uint16_t status = 0;
  std::string body;  // invalid UTF-8 replaced by U+FFFD
};
using PlainOutcome = std::expected<PlainResponse, zvk_common::Error>;

// One POST of a JSON body over HTTP(S) through the configured proxy, with the
// TLS choice remembered for the URL's TLS key.
boost::asio::awaitable<PlainOutcome> post_plain_http(std::string url, std::string body,
                                                     std::optional<std::string> header);

// Scheme, host, explicit port and path: never credentials, query or
// fragment; "<invalid-url>" when it does not parse or has no host.
std::string url_for_log(std::string_view url);

// Ok(503) or Err("text") with \", \\, \n, \r, \t and \u{hex} escapes.
std::string plain_outcome_text(const PlainOutcome& outcome);

// POST of the JSON body: the response body whatever the status, or the error.
boost::asio::awaitable<zvk_common::Result<std::string>> post_api_request(std::string url, std::string body,
                                                                        std::optional<std::string> header,
                                                                        std::string api_base = api_base_url());

}  // namespace vodozarezuv::common
