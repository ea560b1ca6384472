/*
 * Sends an HTTP request as a message to the rendezvous server and turns the answer, or any failure
 * on the way, into a Result with an error text. tunnel_http_request() builds the headers and
 * passes through proxy_http_over_rendezvous(), which picks the server, parses the URL and runs
 * exchange() under the whole limit. exchange() connects, secures the link unless WebSocket is
 * allowed, sends and reads one frame. The stream lives in its coroutine frame, so no connection
 * outlasts a request; the heartbeat throttle is the one state that requests share.
 */
#include "src/common/rendezvous_tunnel.h"

#include "libs/zvk_common/src/base/ascii.h"
#include "libs/zvk_common/src/base/utf8.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/config/servers/servers.h"
#include "libs/zvk_common/src/envelope/envelope.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/stream/stream.h"
#include "libs/zvk_common/src/tcp/socket.h"
#include "libs/zvk_common/src/url/url.h"
#include "src/common/deadline.h"

namespace vodozarezuv::common {
namespace {

namespace envelope = zvk_common::envelope;
namespace stream = zvk_common::stream;
constexpr const char* kTarget = "vodozarezuv::common";

// Steps from the connect to the decoded answer; the caller bounds them.
Task<Result<envelope::TunnelHttpResponse>> exchange(std::string server, envelope::TunnelHttpRequest request,
                                                    std::chrono::milliseconds key_exchange_step) {
  // The parameters are taken by value so that the coroutine's frame owns them across every
  // suspension. The connect has its own limit of 18 s, half of the default 36 s for the whole
  // exchange.
  auto connected_op = stream::connect_transport(server, RENDEZVOUS_CONNECT_TIMEOUT_MS);
  auto connected = co_await std::move(connected_op);
  if (!connected) co_return zvk_common::fail(connected.error().message);
  TransportStream link = std::move(*connected);

  std::string key = local_rendezvous_public_key();
  // Any value but "Y", an unset option included, runs the key exchange.
  if (zvk_common::config::read_option("allow-websocket") != "Y") {
    auto secured_op = secure_rendezvous_link(link, std::move(key), false, key_exchange_step);
    auto secured = co_await std::move(secured_op);
    // Only an error ends the request here. A result of false, from a server that opened with
    // something other than a key bundle, lets it go on without a cipher.
    if (!secured) co_return std::unexpected(std::move(secured.error()));
  }

  envelope::ServerEnvelope message;
  message.payload = std::move(request);
  auto sent_op = stream::stream_send_message(link, message);
  auto sent = co_await std::move(sent_op);
  if (!sent) co_return zvk_common::fail(sent.error().message);

  auto response_op = read_tunnel_response(link);
  auto response = co_await std::move(response_op);
  co_return response;
}

}  // namespace

// Has no time limit of its own, so the caller must bound it, and the link must outlive the task
// because it is held by reference. A failed read, a close without a frame, an undecodable frame
// and a message of another type each get their own text; no frame is skipped.
Task<Result<envelope::TunnelHttpResponse>> read_tunnel_response(TransportStream& link) {
  auto frame_op = stream::stream_next(link);
  auto frame = co_await std::move(frame_op);
  if (!frame) co_return zvk_common::fail("TCP proxy read error: " + frame.error().message);
  if (!*frame) co_return zvk_common::fail("TCP proxy connection closed without response");
  auto parsed = envelope::parse_server_envelope(**frame);
  if (!parsed) co_return zvk_common::fail(std::string(parsed.error().text()));
  auto* response = std::get_if<envelope::TunnelHttpResponse>(&parsed->payload);
  if (!response) co_return zvk_common::fail("Unexpected response from TCP proxy");
  co_return std::move(*response);
}

// Created on first use and never deleted, so it stays valid for code that still logs while static
// objects are destroyed at exit.
zvk_common::log::LogThrottle& heartbeat_log_throttle() {
  static auto& site = *new zvk_common::log::LogThrottle(std::chrono::seconds(600));
  return site;
}

std::string with_default_port(std::string_view server, std::uint16_t port) {
  // Must come before the search for ":", since a bare IPv6 literal is full of colons and would
  // pass for a host that already has its port.
  if (stream::matches_ipv6_pattern(server)) {
    if (server.starts_with('[')) return std::string(server);
    return "[" + std::string(server) + "]:" + std::to_string(port);
  }
  if (server.find(':') != std::string_view::npos) return std::string(server);
  return std::string(server) + ":" + std::to_string(port);
}

// A text without ": " has no usable split and is dropped, so "A:b" yields just the default header.
// "A: b: c" becomes name "A" and value "b: c".
std::vector<envelope::TunnelHttpHeader> json_content_type_header(std::optional<std::string_view> header) {
  std::optional<envelope::TunnelHttpHeader> given;
  if (header) {
    auto split = header->find(": ");
    if (split != std::string_view::npos) {
      given.emplace();
      given->name = std::string(header->substr(0, split));
      given->value = std::string(header->substr(split + 2));
    }
  }
  // Compared without regard to case, and the caller's spelling is kept. Returning it alone
  // prevents a second Content-Type in the list.
  if (given && zvk_common::ascii_iequals(given->name, "content-type")) return {std::move(*given)};
  std::vector<envelope::TunnelHttpHeader> list(1);
  list[0].name = "Content-Type";
  list[0].value = "application/json";
  if (given) list.push_back(std::move(*given));
  return list;
}

Task<Result<envelope::TunnelHttpResponse>> proxy_http_over_rendezvous(std::string method, std::string url,
                                                                      std::vector<envelope::TunnelHttpHeader> headers,
                                                                      Bytes body, TunnelLimits limits) {
  std::string server = with_default_port(zvk_common::config::rendezvous_server_address(), RENDEZVOUS_PORT);
  auto parsed = zvk_common::url::parse(url);
  if (!parsed) co_return zvk_common::fail(parsed.error().text());

  envelope::TunnelHttpRequest request;
  // Copied, not moved: the debug record below still needs the method. The path is likewise kept
  // apart from the query, so that neither the heartbeat test nor the record sees the query.
  request.method = method;
  const std::string path = parsed->path();
  request.path = path;
  if (parsed->query()) request.path += "?" + *parsed->query();
  request.headers = std::move(headers);
  request.body = std::move(body);

  if (path.ends_with("/api/heartbeat")) {
    // Every heartbeat ticks the throttle, but a record is written only when it says so; the count
    // tells how many occurrences that record stands for.
    if (auto [emit, count] = heartbeat_log_throttle().tick(); emit)
      LOG_DEBUG(kTarget, "{}",
                zvk_common::log::with_count("Sending " + method + " " + path + " via TCP proxy to " + server, count));
  } else {
    LOG_DEBUG(kTarget, "Sending {} {} via TCP proxy to {}", method, path, server);
  }

  auto outcome_op = within_limit(exchange(server, std::move(request), limits.key_exchange_step), limits.whole);
  auto outcome = co_await std::move(outcome_op);
  // The connection went with the exchange's frame in either case.
  if (!outcome) co_return zvk_common::fail(zvk_common::tcp::deadline_elapsed().message);
  co_return std::move(*outcome);
}

Task<Result<std::string>> tunnel_http_request(std::string url, Bytes body, std::optional<std::string> header,
                                              TunnelLimits limits) {
  auto headers = json_content_type_header(header ? std::optional<std::string_view>(*header) : std::nullopt);
  auto response_op = proxy_http_over_rendezvous("POST", std::move(url), std::move(headers), std::move(body),
                                                      limits);
  auto response = co_await std::move(response_op);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // Checked before the body is used: with an error set, the body is ignored. The HTTP status is
  // not looked at.
  if (!response->error.empty()) co_return zvk_common::fail("TCP proxy error: " + response->error);
  std::string_view text(reinterpret_cast<const char*>(response->body.data()), response->body.size());
  co_return zvk_common::utf8_lossy(text);
}

}  // namespace vodozarezuv::common
