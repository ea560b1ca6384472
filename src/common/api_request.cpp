/*
 * Sends API requests as plain HTTP POSTs and, for the configured API server, can carry them
 * through a TCP tunnel instead. post_api_request makes that choice from options, the host
 * comparison and the plain outcome; post_plain_http does the direct attempt. The remaining helpers
 * make the fallback warnings fit for a log by shortening URLs, escaping error text and throttling
 * heartbeats.
 */
#include "src/common/api_request.h"

#include <fmt/format.h>

#include "build_settings.h"
#include "libs/zvk_common/src/base/utf8.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/config/servers/servers.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/log/throttle.h"
#include "libs/zvk_common/src/tls/tls_choice.h"
#include "libs/zvk_common/src/url/url.h"
#include "src/common/monotonic.h"
#include "src/common/rendezvous_tunnel.h"
#include "src/zvks_http/http_client.h"

namespace vodozarezuv::common {

namespace {

constexpr const char* kTarget = "vodozarezuv::common";
namespace config = zvk_common::config;

// Tests the end of the path, so a prefix before it still matches. A URL that does not parse counts
// as no heartbeat, and its warnings are not throttled.
bool is_heartbeat_url(std::string_view url) {
  auto parsed = zvk_common::url::parse(url);
  return parsed && parsed->path().ends_with("/api/heartbeat");
}

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A warning of a heartbeat goes through its throttle site; others always.
void warn_maybe_throttled(zvk_common::log::LogThrottle& site, bool heartbeat, std::string text) {
  if (!heartbeat) {
    LOG_WARN(kTarget, "{}", text);
    return;
  }
  // When emit is false the text is dropped; otherwise the site's count is worked into the message.
  if (auto [emit, count] = site.tick_at(monotonic_now()); emit)
    LOG_WARN(kTarget, "{}", zvk_common::log::with_count(std::move(text), count));
}

}  // namespace

std::string api_base_url() { return build_settings::kApiBaseUrl; }

// Compares hosts only, ignoring ASCII case: scheme, port and path may differ. A built-in server
// host as api_base gives false, which rules out the tunnel for it.
bool is_api_server_url(std::string_view url, std::string_view api_base) {
  if (config::is_builtin_server_host(api_base)) return false;
  auto parsed = zvk_common::url::parse(url);
  auto base = zvk_common::url::parse(api_base);
  if (!parsed || !base || !parsed->host() || !base->host()) return false;
  const std::string a = parsed->host_str(), b = base->host_str();
  // Two empty hosts would otherwise compare equal.
  if (a.empty() || b.empty()) return false;
  return ascii_lower(a) == ascii_lower(b);
}

boost::asio::awaitable<PlainOutcome> post_plain_http(std::string url, std::string body,
                                                     std::optional<std::string> header) {
  auto proxy = config::effective_proxy_settings();
  // Derived before url is moved into the request below. The cached TLS choices are looked up under
  // this key, which depends on the proxy as well as the URL.
  std::string key_url = zvks_http::tls_key_url(url, proxy);
  auto tls = zvk_common::tls::cached_tls_type(key_url);
  auto accept = zvk_common::tls::cached_accept_invalid_cert(key_url);
  auto request = zvks_http::json_request_with_fallback(std::move(url), std::move(body), header.value_or(""), key_url,
                                                        tls, accept, accept, std::move(proxy));
  auto response = co_await std::move(request);
  // Only a failed exchange becomes an error. An HTTP status such as 503 is a normal PlainResponse,
  // left for the caller to judge.
  if (!response) co_return std::unexpected(response.error());
  co_return PlainResponse{static_cast<std::uint16_t>(response->status), zvk_common::utf8_lossy(response->body)};
}

// Built up from scheme, host, port and path alone, so user info and query values do not reach the
// log.
std::string url_for_log(std::string_view url) {
  auto parsed = zvk_common::url::parse(url);
  if (!parsed || !parsed->host() || parsed->host_str().empty()) return "<invalid-url>";
  std::string out = parsed->scheme() + "://" + parsed->host_str();
  if (parsed->port()) out.append(":").append(std::to_string(*parsed->port()));
  out += parsed->path();
  return out;
}

std::string plain_outcome_text(const PlainOutcome& outcome) {
  // The status is enough here; the response body stays out of the log.
  if (outcome) return fmt::format("Ok({})", outcome->status);
  std::string out = "Err(\"";
  // The unsigned type matters: as negative chars, UTF-8 bytes from 0x80 up would pass the c < 0x20
  // test and be escaped.
  for (unsigned char c : outcome.error().text()) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\")";
}

boost::asio::awaitable<zvk_common::Result<std::string>> post_api_request(std::string url, std::string body,
                                                                        std::optional<std::string> header,
                                                                        std::string api_base) {
  // Static, so all calls share the two 600-second sites. They are separate so that one warning
  // does not hold back the other.
  static zvk_common::log::LogThrottle fallback_site{std::chrono::seconds(600)};
  static zvk_common::log::LogThrottle failed_site{std::chrono::seconds(600)};
  const bool websocket = config::read_option("allow-websocket") == "Y";
  const bool api_url = is_api_server_url(url, api_base);

  // With this option the tunnel is the only route: its result is returned as it is, with no plain
  // attempt before or after.
  if (config::builtin_option_value("use-raw-tcp-for-api") == "Y" && !websocket && api_url) {
    Bytes bytes(body.begin(), body.end());
    auto tunnelled = tunnel_http_request(std::move(url), std::move(bytes), std::move(header));
    co_return co_await std::move(tunnelled);
  }

  // The body is kept for the tunnel.
  auto attempt = post_plain_http(url, body, header);
  PlainOutcome plain = co_await std::move(attempt);
  // Any status below 500 is final, so a 404 returns its body as a success and the caller never
  // sees the status.
  if (plain && plain->status < 500) co_return std::move(plain->body);
  // Moves the body out of plain, so it may run only once per request; each path below returns
  // straight after calling it.
  auto plain_result = [&]() -> zvk_common::Result<std::string> {
    if (plain) return std::move(plain->body);
    return std::unexpected(plain.error());
  };
  if (websocket || !api_url) co_return plain_result();

  const bool heartbeat = is_heartbeat_url(url);
  warn_maybe_throttled(fallback_site, heartbeat,
                       fmt::format("HTTP POST to {} failed or 5xx (result: {}), trying TCP proxy fallback",
                                   url_for_log(url), plain_outcome_text(plain)));
  Bytes bytes(body.begin(), body.end());
  auto fallback = tunnel_http_request(url, std::move(bytes), std::move(header));
  auto tunnelled = co_await std::move(fallback);
  if (tunnelled) co_return std::move(*tunnelled);
  warn_maybe_throttled(failed_site, heartbeat, "TCP proxy fallback also failed: " + tunnelled.error().text());
  // With both routes failed, the caller gets the plain outcome: a 503 yields its body as a
  // success, a failed exchange its own error. The tunnel's error is only logged.
  co_return plain_result();
}

}  // namespace vodozarezuv::common
