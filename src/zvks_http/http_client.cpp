#include "src/zvks_http/http_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/log/throttle.h"
#include "libs/zvk_common/src/proxy/proxy.h"
#include "libs/zvk_common/src/tls/tls_connector.h"
#include "libs/zvk_common/src/url/url.h"

namespace vodozarezuv::zvks_http {
namespace asio = boost::asio;
namespace tls = zvk_common::tls;
namespace proxy = zvk_common::proxy;

namespace {

constexpr const char* kTarget = "vodozarezuv::zvks_http::http_client";
constexpr const char* kPostTarget = "vodozarezuv::common";

void curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// What one client was built with. Easy handles are kept for reuse, so that
// sequential requests of one client share connections.
struct HttpClient::Impl {
  TlsType tls = TlsType::Plain;
  bool accept_invalid = false;
  bool is_default = false;
  ClientOptions options;
  tls::TlsClientConfigPtr tls_config;  // null: the HTTP client's own TLS
  std::string proxy_url;               // empty: direct
  std::string proxy_user;
  zvk_common::SecretBytes proxy_password;
  std::optional<std::string> configuration_error;

  std::mutex mutex;
  std::vector<CURL*> idle;

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    curl_global();
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    // Drops the pointers into the finished request's stack frame (error
    // buffer, header lists, callbacks' data); connections stay cached.
    curl_easy_reset(h);
    std::lock_guard lock(mutex);
    idle.push_back(h);
  }
};

std::string redact_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = text.find('@', i);
    if (at == std::string_view::npos) break;
    // The token that ends at this "@": back to white space, a quote, or "//".
    std::size_t start = at;
    while (start > i && !std::isspace(static_cast<unsigned char>(text[start - 1])) && text[start - 1] != '"' &&
           text[start - 1] != '\'' && text[start - 1] != '(' && text[start - 1] != '/')
      --start;
    std::string_view userinfo = text.substr(start, at - start);
    out.append(text.substr(i, start - i));
    if (userinfo.find(':') != std::string_view::npos) {
      out += "***";
    } else {
      out.append(userinfo);
    }
    out.push_back('@');
    i = at + 1;
  }
  out.append(text.substr(i));
  return out;
}

namespace {

// Takes every known secret out of a text that may be logged or returned.
std::string scrub(std::string text, const HttpClient::Impl& impl) {
  text = redact_credentials(text);
  if (!impl.proxy_password.empty()) {
    for (std::size_t p; (p = text.find(impl.proxy_password.view())) != std::string::npos;)
      text.replace(p, impl.proxy_password.size(), "***");
  }
  return text;
}

std::string url_without_credentials(const std::string& url) {
  if (url.find('@') == std::string::npos) return url;  // nothing to take out
  auto parsed = zvk_common::url::parse(url);
  if (!parsed || !parsed->has_credentials()) return redact_credentials(url);
  std::string s = parsed->serialize();
  // The serialiser writes "scheme://user:pass@host"; keep what follows "@".
  auto scheme_end = s.find("://");
  auto at = s.find('@', scheme_end == std::string::npos ? 0 : scheme_end + 3);
  if (scheme_end != std::string::npos && at != std::string::npos) s.erase(scheme_end + 3, at - scheme_end - 2);
  return s;
}

CURLcode apply_tls_config(CURL*, void* ssl_ctx, void* data) {
  const auto* config = static_cast<const platform::apple::TlsClientConfig*>(data);
  return config->apply(static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

struct Transfer {
  HttpResponse response;
  CURL* handle = nullptr;
  const std::function<bool(long, std::string_view)>* sink = nullptr;
  int fd = -1;
  bool write_failed = false;
  // An exception from a callback, stopped before it reaches libcurl's frames.
  std::string callback_error;
  bool connected = false;  // the connection (with its TLS) was up and the request about to go
};

int on_connected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

size_t body_chunk(Transfer* t, char* data, size_t n) {
  if (t->sink) {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    return (*t->sink)(status, std::string_view(data, n)) ? n : 0;
  }
  if (t->fd >= 0) {
    size_t off = 0;
    while (off < n) {
      ssize_t w = ::write(t->fd, data + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        t->write_failed = true;
        return 0;
      }
      off += static_cast<size_t>(w);
    }
    return n;
  }
  t->response.body.append(data, n);
  return n;
}

// libcurl calls these from C: an exception ends the transfer as a failed
// write and is reported by send().
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return body_chunk(t, data, size * count);
  } catch (...) {
    t->callback_error = zvk_common::exception_text(std::current_exception());
    return 0;
  }
}

size_t header_line(Transfer* t, char* data, size_t n) {
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response: a redirect or an interim one
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return header_line(t, data, size * count);
  } catch (...) {
    t->callback_error = zvk_common::exception_text(std::current_exception());
    return 0;
  }
}

bool is_tls_failure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

HttpErrorKind classify(CURL* h, CURLcode code, bool connected) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return HttpErrorKind::Builder;
    case CURLE_UNSUPPORTED_PROTOCOL: {
      long redirects = 0;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
      return redirects > 0 ? HttpErrorKind::Redirect : HttpErrorKind::Builder;
    }
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpErrorKind::Redirect;
    default:
      break;
  }
  // Whatever ends a transfer before its connection (proxy tunnel and TLS
  // included) is up is a failure to connect, a passed time limit as well.
  if (!connected) return HttpErrorKind::Connect;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_WRITE_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_PARTIAL_FILE:
      return HttpErrorKind::Body;
    default:
      return is_tls_failure(code) ? HttpErrorKind::Connect : HttpErrorKind::Request;
  }
}

// Sets the options of one transfer and keeps the first refusal, named.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* h) : h_(h) {}
  template <class V>
  void operator()(CURLoption option, const char* name, V value) {
    if (error_) return;
    if (CURLcode rc = curl_easy_setopt(h_, option, value); rc != CURLE_OK)
      error_ = fmt::format("Failed to set {}: {}", name, curl_easy_strerror(rc));
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  CURL* h_;
  std::optional<std::string> error_;
};

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  void add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

HttpResult HttpClient::send(const HttpRequest& request) const {
  const Impl& impl = *impl_;
  if (impl.configuration_error) return std::unexpected(HttpError{HttpErrorKind::Builder, *impl.configuration_error});

  CURL* h = impl_->take();
  if (!h) return std::unexpected(HttpError{HttpErrorKind::Builder, "cannot create an HTTP transfer"});
  Transfer transfer;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Slist headers;
  OptionSetter set(h);

  set(CURLOPT_URL, "CURLOPT_URL", request.url.c_str());
  set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", errbuf);
  set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
  // Always explicit: without this curl would take proxies (and exceptions)
  // from the environment.
  set(CURLOPT_PROXY, "CURLOPT_PROXY", impl.proxy_url.c_str());
  set(CURLOPT_NOPROXY, "CURLOPT_NOPROXY", "");
  if (!impl.proxy_url.empty() && !impl.proxy_user.empty() && !impl.proxy_password.empty()) {
    set(CURLOPT_PROXYUSERNAME, "CURLOPT_PROXYUSERNAME", impl.proxy_user.c_str());
    set(CURLOPT_PROXYPASSWORD, "CURLOPT_PROXYPASSWORD", impl.proxy_password.c_str());
  }
  set(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 1L);
  set(CURLOPT_MAXREDIRS, "CURLOPT_MAXREDIRS", impl.options.max_redirects);
  const char* protocols = impl.options.https_only ? "https" : "http,https";
  set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", protocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", protocols);
  set(CURLOPT_ACCEPT_ENCODING, "CURLOPT_ACCEPT_ENCODING", "zstd");
  auto timeout = request.timeout.value_or(impl.options.timeout);
  set(CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS", static_cast<long>(timeout.count()));
  if (impl.options.connect_timeout)
    set(CURLOPT_CONNECTTIMEOUT_MS, "CURLOPT_CONNECTTIMEOUT_MS", static_cast<long>(impl.options.connect_timeout->count()));
  Slist connect_to;
  for (const auto& entry : impl.options.connect_to) connect_to.add(entry);
  if (connect_to.list) set(CURLOPT_CONNECT_TO, "CURLOPT_CONNECT_TO", connect_to.list);

  if (impl.tls_config) {
    // The trust store comes only from the configuration installed below.
    set(CURLOPT_CAINFO, "CURLOPT_CAINFO", nullptr);
    set(CURLOPT_CAPATH, "CURLOPT_CAPATH", nullptr);
    set(CURLOPT_PROXY_CAINFO, "CURLOPT_PROXY_CAINFO", nullptr);
    set(CURLOPT_PROXY_CAPATH, "CURLOPT_PROXY_CAPATH", nullptr);
    set(CURLOPT_CA_CACHE_TIMEOUT, "CURLOPT_CA_CACHE_TIMEOUT", 0L);
    set(CURLOPT_SSL_CTX_FUNCTION, "CURLOPT_SSL_CTX_FUNCTION", apply_tls_config);
    set(CURLOPT_SSL_CTX_DATA, "CURLOPT_SSL_CTX_DATA", const_cast<platform::apple::TlsClientConfig*>(impl.tls_config.get()));
    long verify = impl.tls_config->verifies() ? 1L : 0L;
    set(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", verify);
    set(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", verify ? 2L : 0L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, "CURLOPT_PROXY_SSL_VERIFYPEER", verify);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, "CURLOPT_PROXY_SSL_VERIFYHOST", verify ? 2L : 0L);
  }

  if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, "CURLOPT_NOBODY", 1L);
  } else if (request.method == "POST") {
    set(CURLOPT_POST, "CURLOPT_POST", 1L);
    set(CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS", request.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, "CURLOPT_POSTFIELDSIZE_LARGE", static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, "CURLOPT_CUSTOMREQUEST", request.method.c_str());
    if (!request.body.empty()) {
      set(CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS", request.body.data());
      set(CURLOPT_POSTFIELDSIZE_LARGE, "CURLOPT_POSTFIELDSIZE_LARGE", static_cast<curl_off_t>(request.body.size()));
    }
  }
  for (const auto& [name, value] : request.headers) headers.add(name + ": " + value);
  headers.add("Expect:");  // no 100-continue round trip for larger bodies
  set(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", headers.list);

  transfer.handle = h;
  if (request.body_sink) {
    transfer.sink = &request.body_sink;
  } else if (!request.output_file.empty()) {
    transfer.fd = ::open(request.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (transfer.fd < 0) {
      impl_->give_back(h);
      return std::unexpected(HttpError{HttpErrorKind::Body, "cannot open the download file: " +
                                                                zvk_common::IoError::from_errno(errno).message});
    }
  }
  set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", on_body);
  set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", &transfer);
  set(CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", on_header);
  set(CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", &transfer);
  set(CURLOPT_PREREQFUNCTION, "CURLOPT_PREREQFUNCTION", on_connected);
  set(CURLOPT_PREREQDATA, "CURLOPT_PREREQDATA", &transfer);

  if (set.error()) {
    // The transfer would run without an option it was meant to have (a
    // protocol limit, a certificate check, the proxy): it does not run.
    if (transfer.fd >= 0) ::close(transfer.fd);
    impl_->give_back(h);
    std::string text = scrub(*set.error(), impl);
    LOG_ERROR(kTarget, "{}", text);
    return std::unexpected(HttpError{HttpErrorKind::Builder, std::move(text)});
  }
  CURLcode code = curl_easy_perform(h);
  bool file_ok = true;
  if (transfer.fd >= 0) file_ok = ::close(transfer.fd) == 0 && !transfer.write_failed;

  if (code != CURLE_OK || !file_ok) {
    HttpError error;
    if (!transfer.callback_error.empty()) {
      error = HttpError{HttpErrorKind::Body, fmt::format("error reading the response of url ({}): {}",
                                                         url_without_credentials(request.url), transfer.callback_error)};
      LOG_ERROR(kTarget, "{}", scrub(error.message, impl));
    } else if (code == CURLE_OK || transfer.write_failed) {
      error = HttpError{HttpErrorKind::Body, "cannot write the download file"};
    } else {
      error.kind = classify(h, code, transfer.connected);
      std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(code);
      while (!detail.empty() && detail.back() == '\n') detail.pop_back();
      error.message = fmt::format("error sending request for url ({}): {}", url_without_credentials(request.url),
                                  detail);
    }
    error.message = scrub(std::move(error.message), impl);
    impl_->give_back(h);
    return std::unexpected(std::move(error));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &transfer.response.redirects);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  transfer.response.url = url_without_credentials(effective ? effective : request.url);
  impl_->give_back(h);
  return std::move(transfer.response);
}

HttpResult HttpClient::head(const std::string& url) const { return send(HttpRequest{"HEAD", url, {}, {}, {}, {}}); }
HttpResult HttpClient::get(const std::string& url) const { return send(HttpRequest{"GET", url, {}, {}, {}, {}}); }
HttpResult HttpClient::post(const std::string& url, std::string body,
                            std::vector<std::pair<std::string, std::string>> headers) const {
  return send(HttpRequest{"POST", url, std::move(headers), std::move(body), {}, {}});
}
HttpResult HttpClient::download(const std::string& url, const std::string& path,
                                std::chrono::milliseconds timeout) const {
  return send(HttpRequest{"GET", url, {}, {}, timeout, path});
}

TlsType HttpClient::tls_type() const { return impl_->tls; }
bool HttpClient::accepts_invalid_certs() const { return impl_->tls_config && !impl_->tls_config->verifies(); }
bool HttpClient::is_default() const { return impl_->is_default; }
const std::optional<std::string>& HttpClient::configuration_error() const { return impl_->configuration_error; }
std::string HttpClient::proxy_url() const { return impl_->proxy_url; }

namespace {

asio::thread_pool& http_blocking_pool() {
  static asio::thread_pool& pool = *new asio::thread_pool(4);
  return pool;
}

std::shared_ptr<HttpClient::Impl> default_impl(const ClientOptions& options) {
  auto impl = std::make_shared<HttpClient::Impl>();
  impl->is_default = true;
  impl->options = options;
  return impl;
}

std::shared_ptr<HttpClient::Impl> failing_impl(std::string error) {
  auto impl = std::make_shared<HttpClient::Impl>();
  impl->configuration_error = std::move(error);
  return impl;
}

std::shared_ptr<HttpClient::Impl> build_impl(TlsType tls_type, bool accept_invalid,
                                             const std::optional<Socks5Server>& proxy_setting,
                                             const ClientOptions& options) {
  auto impl = std::make_shared<HttpClient::Impl>();
  impl->tls = tls_type;
  impl->options = options;
  std::optional<std::string> tls_error;
  if (tls_type != TlsType::Plain) {
    impl->accept_invalid = accept_invalid;
    auto config = tls::make_tls_connector(tls_type, accept_invalid);
    if (config) {
      impl->tls_config = *config;
    } else {
      tls_error = config.error().message;
    }
  }

  if (!proxy_setting || proxy_setting->proxy.empty()) {
    if (tls_error) {
      LOG_INFO(kTarget, "Failed to create a client: {}", redact_credentials(*tls_error));
      return default_impl(options);
    }
    return impl;
  }

  // The secret is known from here on, so every text below can be scrubbed.
  impl->proxy_password = proxy_setting->password;
  auto fail_with = [&](const char* what, const std::string& error) {
    std::string text = scrub(fmt::format("{}{}", what, error), *impl);
    LOG_INFO(kTarget, "{}", text);
    return failing_impl(text);
  };
  const auto timeout_ms = static_cast<std::uint64_t>(options.timeout.count());
  auto endpoint = proxy::proxy_from_setting(proxy_setting->proxy, proxy_setting->username, proxy_setting->password,
                                            timeout_ms);
  if (!endpoint) return fail_with("Failed to configure proxy: ", endpoint.error().display());

  std::string proxy_url;
  switch (endpoint->kind) {
    case proxy::ProxyKind::Http: proxy_url = "http://" + std::get<std::string>(endpoint->server); break;
    case proxy::ProxyKind::Https: proxy_url = "https://" + std::get<std::string>(endpoint->server); break;
    case proxy::ProxyKind::Socks5:
      proxy_url = "socks5://" + proxy::socket_address_text(std::get<proxy::SocketAddress>(endpoint->server));
      break;
  }
  {
    CURLU* u = curl_url();
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, proxy_url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) return fail_with("Failed to set up proxy: ", curl_url_strerror(rc));
  }
  impl->proxy_url = std::move(proxy_url);
  impl->proxy_password.clear();
  if (endpoint->credentials && !endpoint->credentials->username.empty() &&
      !endpoint->credentials->password.empty()) {
    impl->proxy_user = endpoint->credentials->username;
    impl->proxy_password = endpoint->credentials->password;
  }
  if (tls_error) {
    impl->proxy_password = proxy_setting->password;
    return fail_with("Failed to create a proxied client: ", *tls_error);
  }
  return impl;
}

}  // namespace

HttpClient build_blocking_http_client(TlsType tls_type, bool accept_invalid,
                                      const std::optional<Socks5Server>& proxy_setting,
                                      const ClientOptions& options) {
  return HttpClient(build_impl(tls_type, accept_invalid, proxy_setting, options));
}

std::shared_ptr<const AsyncHttpClient> build_async_http_client(TlsType tls_type, bool accept_invalid,
                                                               const std::optional<Socks5Server>& proxy_setting,
                                                               const ClientOptions& options) {
  return std::make_shared<const AsyncHttpClient>(
      build_blocking_http_client(tls_type, accept_invalid, proxy_setting, options));
}

namespace {

// Runs one request on the blocking pool and completes on the caller's
// executor, which is kept busy meanwhile.
struct BlockingRequest {
  HttpClient client;

  template <class Handler>
  void operator()(Handler&& handler, HttpRequest request) const {
    auto ex = asio::get_associated_executor(handler);
    auto work = asio::make_work_guard(ex);
    asio::post(http_blocking_pool(), [client = client, request = std::move(request),
                                      handler = std::forward<Handler>(handler), work = std::move(work)]() mutable {
      HttpResult result = client.send(request);
      auto ex = work.get_executor();
      asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
      work.reset();
    });
  }
};

}  // namespace

asio::awaitable<HttpResult> AsyncHttpClient::send(HttpRequest request) const {
  return asio::async_initiate<decltype(asio::use_awaitable), void(HttpResult)>(BlockingRequest{client_},
                                                                               asio::use_awaitable, std::move(request));
}

std::string tls_key_url(const std::string& request_url, const std::optional<Socks5Server>& proxy_setting) {
  if ((request_url.starts_with("ws://") || request_url.starts_with("http://")) && proxy_setting &&
      proxy_setting->proxy.starts_with("https://"))
    return proxy_setting->proxy;
  return request_url;
}

HttpClient http_client_with_fallback(const std::string& url, const std::string& tls_url, TlsType tls_type,
                                     bool cached, std::optional<bool> accept, std::optional<bool> starting_accept,
                                     const std::optional<Socks5Server>& proxy_setting, const ClientOptions& options) {
  HttpClient client = build_blocking_http_client(tls_type, accept.value_or(false), proxy_setting, options);
  if (starting_accept.has_value() && cached) return client;

  const std::string key = redact_credentials(tls_url);
  const auto name = tls::tls_type_name(tls_type);
  auto result = client.head(url);
  if (result) {
    LOG_INFO(kTarget, "Successfully connected to server {} with {}", key, name);
    tls::store_tls_choice(tls_url, tls_type, accept.value_or(false));
    return client;
  }
  const std::string& err = result.error().message;
  if (!result.error().is_connect()) {
    LOG_WARN(kTarget, "Failed to connect to server {} with {}, err: {}.", key, name, err);
    return client;
  }
  if (tls_type == TlsType::BuiltinTls && !accept) {
    LOG_WARN(kTarget, "Failed to connect to server {} with {}, err: {}, trying accept invalid cert", key, name, err);
    return http_client_with_fallback(url, tls_url, tls_type, cached, true, starting_accept, proxy_setting, options);
  }
  if (tls_type == TlsType::BuiltinTls && !cached) {
    LOG_WARN(kTarget, "Failed to connect to server {} with {}, err: {}, trying PlatformTls", key, name, err);
    return http_client_with_fallback(url, tls_url, TlsType::PlatformTls, false, starting_accept, starting_accept,
                                     proxy_setting, options);
  }
  if (tls_type == TlsType::PlatformTls && !accept) {
    LOG_WARN(kTarget, "Failed to connect to server {} with {}, err: {}, trying accept invalid cert", key, name, err);
    return http_client_with_fallback(url, tls_url, tls_type, cached, true, starting_accept, proxy_setting, options);
  }
  LOG_ERROR(kTarget, "Failed to connect to server {} with {}, err: {}.", key, name, err);
  return client;
}

HttpClient http_client_for_url(const std::string& url, const std::optional<Socks5Server>& proxy_setting,
                               const ClientOptions& options) {
  const std::string tls_url = tls_key_url(url, proxy_setting);
  auto cached_type = tls::cached_tls_type(tls_url);
  auto accept = tls::cached_accept_invalid_cert(tls_url);
  return http_client_with_fallback(url, tls_url, cached_type.value_or(TlsType::BuiltinTls), cached_type.has_value(),
                                   accept, accept, proxy_setting, options);
}

namespace {

bool is_heartbeat(const std::string& url) {
  if (auto parsed = zvk_common::url::parse(url)) return parsed->path().ends_with("/api/heartbeat");
  return url.substr(0, url.find_first_of("?#")).ends_with("/api/heartbeat");
}

void warn_retry(zvk_common::log::LogThrottle& site, bool throttled, std::string text) {
  if (!throttled) {
    LOG_WARN(kPostTarget, "{}", text);
    return;
  }
  if (auto [emit, count] = site.tick(); emit) LOG_WARN(kPostTarget, "{}", zvk_common::log::with_count(text, count));
}

}  // namespace

asio::awaitable<zvk_common::Result<HttpResponse>> json_request_with_fallback(
    std::string url, std::string body, std::string header_line, std::string tls_url, std::optional<TlsType> tls_type,
    std::optional<bool> accept, std::optional<bool> starting_accept, std::optional<Socks5Server> proxy_setting) {
  static zvk_common::log::LogThrottle accept_retry_site{std::chrono::seconds(600)};
  static zvk_common::log::LogThrottle platform_retry_site{std::chrono::seconds(600)};
  const bool heartbeat = is_heartbeat(url);

  for (;;) {
    const TlsType kind = tls_type.value_or(TlsType::BuiltinTls);
    auto client = build_async_http_client(kind, accept.value_or(false), proxy_setting);
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    if (!header_line.empty()) {
      std::vector<std::string> parts;
      for (std::size_t start = 0;;) {
        auto p = header_line.find(": ", start);
        parts.push_back(header_line.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 2;
      }
      if (parts.size() == 2) request.headers.emplace_back(parts[0], parts[1]);
    }
    request.headers.emplace_back("Content-Type", "application/json");
    request.timeout = std::chrono::seconds(12);
    const bool may_retry = !tls_type || !accept;
    // The last attempt hands the body over; earlier ones keep it for a retry.
    request.body = may_retry ? body : std::move(body);

    HttpResult result = co_await client->send(std::move(request));
    if (result) {
      tls::store_tls_choice(tls_url, kind, accept.value_or(false));
      co_return std::move(*result);
    }
    const std::string err = result.error().message;
    if (result.error().is_connect() && may_retry) {
      if (!accept) {
        warn_retry(accept_retry_site, heartbeat,
                   fmt::format("HTTP request failed: {}, try again, danger accept invalid cert", err));
        accept = true;
      } else {
        warn_retry(platform_retry_site, heartbeat,
                   fmt::format("HTTP request failed: {}, try again with PlatformTls", err));
        tls_type = TlsType::PlatformTls;
        accept = starting_accept;
      }
      continue;
    }
    co_return zvk_common::fail(err);
  }
}

}  // namespace vodozarezuv::zvks_http
