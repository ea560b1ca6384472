#pragma once
// HTTP(S) clients of the service, built from the one proxy setting and a TLS
// kind, with the TLS fallbacks that remember per host what worked.
//
// Every client sets its proxy explicitly (none when no proxy is configured),
// so proxy variables of the environment are never used. Bodies sent with
// "Content-Encoding: zstd" come back decoded; redirects are followed (at most
// 10 by default). Sequential requests of one client to the same server share
// a kept-alive connection. Error texts never carry URL or proxy credentials.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/config/records.h"
#include "libs/zvk_common/src/tls/tls_choice.h"

namespace vodozarezuv::zvks_http {

using zvk_common::config::Socks5Server;
using zvk_common::tls::TlsType;

struct HttpRequest {
  std::string method = "GET";  // "GET", "HEAD", "POST", ...
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Limit of the whole request; the client's limit when not given.
  std::optional<std::chrono::milliseconds> timeout;
  // When set, the body goes to this file (created with mode 0600, never
  // through a symbolic link) instead of memory.
  std::string output_file;
  // When set, the body of the final response is handed here piece by piece
  // instead of being kept (output_file is then not used), together with that
  // response's status. Returning false stops the transfer at once; the
  // request then fails with a Body error and the sink knows why.
  std::function<bool(long status, std::string_view piece)> body_sink;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response
  std::string body;
  std::string url;  // after redirects, without credentials
  long redirects = 0;

  std::optional<std::string> header(std::string_view name) const;  // ASCII case ignored
};

enum class HttpErrorKind {
  Builder,   // the client could not be configured, or the URL is unusable
  Connect,   // no connection: resolution, TCP, proxy or TLS handshake failed
  Timeout,   // the time limit passed after the connection was made
  Redirect,  // too many redirects, or one to a refused scheme
  Body,      // the body could not be read, decoded or written
  Request,   // anything else while sending or receiving
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Request;
  std::string message;
  bool is_connect() const { return kind == HttpErrorKind::Connect; }
  const std::string& text() const { return message; }
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// What a caller may set beyond the TLS kind and the proxy.
struct ClientOptions {
  std::chrono::milliseconds timeout{30000};                  // whole request
  std::optional<std::chrono::milliseconds> connect_timeout;  // none: only the whole limit
  long max_redirects = 10;
  // Only "https" URLs are requested and only "https" redirects followed.
  bool https_only = false;
  // "connect-to" entries, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" (an
  // empty field matches any host or port, or keeps it): lets tests reach a
  // local server under the real host name.
  std::vector<std::string> connect_to;
};

class HttpClient {
 public:
  HttpResult send(const HttpRequest& request) const;
  HttpResult head(const std::string& url) const;
  HttpResult get(const std::string& url) const;
  HttpResult post(const std::string& url, std::string body,
                  std::vector<std::pair<std::string, std::string>> headers = {}) const;
  // GET into a file, bounded by the given limit.
  HttpResult download(const std::string& url, const std::string& path, std::chrono::milliseconds timeout) const;

  // What the client was built with: for callers and tests.
  TlsType tls_type() const;
  bool accepts_invalid_certs() const;
  bool is_default() const;                     // the fallback with the HTTP client's defaults
  const std::optional<std::string>& configuration_error() const;  // every request fails with it
  std::string proxy_url() const;               // empty when direct

  struct Impl;
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// The same client for asynchronous callers: a request runs on a blocking
// pool and resumes the caller on its own executor.
class AsyncHttpClient {
 public:
  explicit AsyncHttpClient(HttpClient client) : client_(std::move(client)) {}
  boost::asio::awaitable<HttpResult> send(HttpRequest request) const;
  const HttpClient& blocking() const { return client_; }

 private:
  HttpClient client_;
};

// Builds a client with the TLS kind (Plain: the HTTP client's own TLS) and,
// when the kind is not Plain and accept_invalid is set, with every
// certificate check off. proxy is the setting in force (the configuration
// store's effective proxy), nullopt for direct connections.
//
// Never fails. Without a proxy a client that cannot be built falls back to
// the HTTP client's defaults. With a proxy any failure gives a client whose
// every request fails with the configuration error: traffic never goes
// around the proxy the user chose.
HttpClient build_blocking_http_client(TlsType tls, bool accept_invalid, const std::optional<Socks5Server>& proxy,
                                      const ClientOptions& options = {});
std::shared_ptr<const AsyncHttpClient> build_async_http_client(TlsType tls, bool accept_invalid,
                                                               const std::optional<Socks5Server>& proxy,
                                                               const ClientOptions& options = {});

// The URL whose host the TLS choice belongs to: the request URL, or for a
// plain request through an "https://" proxy the proxy text.
std::string tls_key_url(const std::string& request_url, const std::optional<Socks5Server>& proxy);

// A blocking client tested with a HEAD request and rebuilt with the next TLS
// kind when the connection fails; the kind that worked is remembered.
// accept: nullopt while an attempt accepting invalid certificates may still
// be added (allow-insecure-tls-fallback "Y" and nothing remembered).
HttpClient http_client_with_fallback(const std::string& url, const std::string& tls_url, TlsType tls, bool cached,
                                     std::optional<bool> accept, std::optional<bool> starting_accept,
                                     const std::optional<Socks5Server>& proxy, const ClientOptions& options = {});

// Starts http_client_with_fallback from what TlsChoiceCache holds for the host.
HttpClient http_client_for_url(const std::string& url, const std::optional<Socks5Server>& proxy,
                               const ClientOptions& options = {});

// A JSON POST that retries a failed connection with the next TLS kind.
// header_line: one "Name: value" header, empty for none.
boost::asio::awaitable<zvk_common::Result<HttpResponse>> json_request_with_fallback(
    std::string url, std::string body, std::string header_line, std::string tls_url, std::optional<TlsType> tls,
    std::optional<bool> accept, std::optional<bool> starting_accept, std::optional<Socks5Server> proxy);

// The text with the user information of any URL in it replaced.
std::string redact_credentials(std::string_view text);

}  // namespace vodozarezuv::zvks_http
