#include "src/zvks_http/http_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/testing/net/daemons.h"
#include "libs/testing/net/http_server.h"
#include "libs/testing/net/netns.h"
#include "libs/testing/net/pki.h"
#include "libs/zvk_common/src/socket_client/socket_client.h"
#include "libs/zvk_common/src/tls/tls_connector.h"

namespace vodozarezuv::zvks_http {
namespace {

namespace asio = boost::asio;
namespace tls = zvk_common::tls;
using zvk_common::log::Capture;
using zvk_common::log::Level;
using zvk_testing::http::Request;
using zvk_testing::http::Response;
using zvk_testing::http::TestHttpServer;
using zvk_testing::pki::CertSpec;

void set_insecure_fallback(const std::string& value) {
  zvk_common::config::OVERRIDE_OPTION_MAP().write([&](auto& m) { m["allow-insecure-tls-fallback"] = value; });
}

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

std::size_t count_at(const Capture& capture, Level level, const std::string& text) {
  std::size_t n = 0;
  for (const auto& r : capture.records())
    if (r.level == level && r.message.find(text) != std::string::npos) ++n;
  return n;
}

// A server on 127.0.0.1 that answers each request head with the bytes its
// script gives: what TestHttpServer would never send (chunks, bodies until the
// close, lies about the length). One connection at a time, counted; over TLS
// when given a certificate.
class RawServer {
 public:
  struct Answer {
    std::string bytes;
    bool close = false;  // close the connection after the answer, said or not
    std::function<void(int fd)> after;  // runs once the answer is written
    bool cut = false;                   // TLS: the close comes without the closing alert
  };
  using Script = std::function<Answer(const std::string& head, std::size_t index)>;

  explicit RawServer(Script script, std::optional<zvk_testing::pki::ServerCert> tls = std::nullopt)
      : script_(std::move(script)) {
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, tls->cert_file.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("raw server: cannot load the certificate");
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("raw server: cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::uint16_t port() const { return port_; }
  std::size_t connections() const { return connections_.load(); }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  // Waits for the fd to be readable; false once the server stops.
  bool wait(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_)
      if (::poll(&p, 1, 20) > 0) return true;
    return false;
  }
  void serve() {
    while (wait(fd_)) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      SSL* ssl = nullptr;
      if (ctx_) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ::close(c);
          continue;
        }
      }
      auto read_some = [&](char* buf, std::size_t size) -> ssize_t {
        if (ssl) return SSL_pending(ssl) > 0 || wait(c) ? SSL_read(ssl, buf, static_cast<int>(size)) : 0;
        return wait(c) ? ::read(c, buf, size) : 0;
      };
      auto write_all = [&](const std::string& bytes) {
        if (bytes.empty()) return true;
        if (ssl) return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
        return ::write(c, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      };
      std::string in;
      bool open = true, cut = false;
      while (open) {
        std::size_t end;
        char buf[4096];
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
          ssize_t n = read_some(buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<std::size_t>(n));
        }
        if (end == std::string::npos) break;
        std::string head = in.substr(0, end + 4);
        in.erase(0, end + 4);
        std::size_t index;
        {
          std::lock_guard lock(mutex_);
          index = heads_.size();
          heads_.push_back(head);
        }
        Answer answer = script_(head, index);
        if (!write_all(answer.bytes)) break;
        if (answer.after) answer.after(c);
        cut = answer.cut;
        open = !answer.close;
      }
      if (ssl) {
        if (!cut) SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      ::close(c);
    }
  }

  Script script_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

RawServer::Answer ok_answer(const std::string& body, const std::string& extra = "") {
  return {"HTTP/1.1 200 OK\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
}

// Servers on loopback in a private network; the test CA is the only root the
// "system" trusts (SSL_CERT_FILE), the built-in TLS adds its embedded roots.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZVK_REQUIRE_PRIVATE_NETWORK();
    ca_.emplace(dir_.path(), "Local");
    good_cert_ = ca_->issue("good", CertSpec{});
    CertSpec other_host;
    other_host.dns = {"wrong.example"};
    other_host.ips = {};
    wrong_host_cert_ = ca_->issue("wrong-host", other_host);
    CertSpec expired;
    expired.expired = true;
    expired_cert_ = ca_->issue("expired", expired);
    self_signed_cert_ = zvk_testing::pki::self_signed(dir_.path(), "self", CertSpec{});
    cert_file_.emplace("SSL_CERT_FILE", ca_->ca_file());
    tls::clear_tls_choice_cache();
    set_insecure_fallback("N");
  }

  zvk_testing::TempDir dir_;
  std::optional<zvk_testing::pki::TestCa> ca_;
  zvk_testing::pki::ServerCert good_cert_, wrong_host_cert_, expired_cert_, self_signed_cert_;
  std::optional<zvk_testing::ScopedEnv> cert_file_;
};

TEST_F(HttpClientTest, CertificateChecksPerTlsKind) {
  TestHttpServer good(good_cert_), wrong_host(wrong_host_cert_), expired(expired_cert_), self(self_signed_cert_);
  struct Case {
    const char* name;
    const TestHttpServer& server;
    bool valid;
  } cases[] = {{"good", good, true}, {"wrong host", wrong_host, false}, {"expired", expired, false},
               {"self-signed", self, false}};
  for (TlsType kind : {TlsType::BuiltinTls, TlsType::PlatformTls}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tls::tls_type_name(kind)) + " " + c.name);
      auto strict = build_blocking_http_client(kind, false, std::nullopt).get(c.server.base_url() + "/x");
      if (c.valid) {
        ASSERT_TRUE(strict) << strict.error().message;
        EXPECT_EQ(strict->status, 200);
        EXPECT_EQ(strict->body, "hello");
      } else {
        ASSERT_FALSE(strict);
        EXPECT_EQ(strict.error().kind, HttpErrorKind::Connect) << strict.error().message;
      }
      auto lax = build_blocking_http_client(kind, true, std::nullopt).get(c.server.base_url() + "/x");
      ASSERT_TRUE(lax) << lax.error().message;
      EXPECT_EQ(lax->body, "hello");
    }
  }
  // No invalid certificate ever reached the request stage without accept.
  EXPECT_EQ(wrong_host.count("GET"), 2u);
  EXPECT_EQ(self.count("GET"), 2u);
}

TEST_F(HttpClientTest, PlatformTlsTrustsSystemRootsOnlyBuiltinAddsEmbeddedOnes) {
  TestHttpServer good(good_cert_);
  // Without the test CA among the system roots neither kind trusts it; the
  // built-in kind still builds from its embedded roots, the platform kind
  // has no anchors at all.
  zvk_testing::ScopedEnv no_roots("SSL_CERT_FILE", dir_ / "missing.pem");
  Capture capture;
  auto builtin = build_blocking_http_client(TlsType::BuiltinTls, false, std::nullopt);
  EXPECT_FALSE(builtin.is_default());
  EXPECT_TRUE(capture.contains("native root CA certificate loading errors: [\"could not open"));
  auto r = builtin.get(good.base_url());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_connect());
  auto platform = build_blocking_http_client(TlsType::PlatformTls, false, std::nullopt);
  EXPECT_TRUE(platform.is_default());
  EXPECT_TRUE(capture.contains("Failed to create a client: no trust anchors"));
}

TEST_F(HttpClientTest, PlainTypeAndDefaultClientUseTheClientsOwnTls) {
  TestHttpServer plain(std::nullopt);
  auto r = build_blocking_http_client(TlsType::Plain, true, std::nullopt).get(plain.base_url() + "/p");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "hello");
  // Plain leaves TLS to the HTTP client's defaults: the one trusted-root
  // file, with the peer and its host name checked, and the accept flag not
  // applied.
  TestHttpServer good(good_cert_), wrong_host(wrong_host_cert_), self(self_signed_cert_);
  auto trusted = build_blocking_http_client(TlsType::Plain, true, std::nullopt).get(good.base_url());
  ASSERT_TRUE(trusted) << trusted.error().message;
  for (const auto* server : {&wrong_host, &self}) {
    auto s = build_blocking_http_client(TlsType::Plain, true, std::nullopt).get(server->base_url());
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is_connect());
    EXPECT_THAT(s.error().message, ::testing::HasSubstr("TLS handshake failed: "));
  }
}

TEST_F(HttpClientTest, EnvironmentProxiesAreNeverUsed) {
  TestHttpServer plain(std::nullopt), secure(good_cert_);
  const std::string dead = "http://127.0.0.1:" + std::to_string(zvk_testing::net::free_port());
  zvk_testing::ScopedEnv e1("ALL_PROXY", dead), e2("all_proxy", dead), e3("http_proxy", dead),
      e4("https_proxy", dead), e5("HTTPS_PROXY", dead), e6("NO_PROXY", std::nullopt);
  for (TlsType kind : {TlsType::BuiltinTls, TlsType::PlatformTls, TlsType::Plain}) {
    auto client = build_blocking_http_client(kind, false, std::nullopt);
    auto r = client.get(plain.base_url());
    ASSERT_TRUE(r) << r.error().message;
    if (kind != TlsType::Plain) {
      auto s = client.get(secure.base_url());
      ASSERT_TRUE(s) << s.error().message;
    }
  }
  // The fallback with default settings stays direct as well.
  tls::ScopedTlsConnectorFactory broken(TlsType::BuiltinTls,
                                        [](bool) -> zvk_common::Result<tls::TlsClientConfigPtr> {
                                          return zvk_common::fail("connector disabled");
                                        });
  auto fallback = build_blocking_http_client(TlsType::BuiltinTls, false, std::nullopt);
  ASSERT_TRUE(fallback.is_default());
  auto r = fallback.get(plain.base_url());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(plain.count("GET"), 4u);
}

struct ProxyCase {
  const char* name;
  enum { Socks, Http, Https } kind;
  bool daemon_auth;
  // How the setting carries the credentials: in the URL or in its fields.
  bool creds_in_url;
};

TEST_F(HttpClientTest, RequestsThroughEachProxyKind) {
  using zvk_testing::daemons::Login;
  TestHttpServer plain(std::nullopt), secure(good_cert_);
  const Login login{"proxyuser", "s3cret"};
  const ProxyCase cases[] = {
      {"microsocks", ProxyCase::Socks, false, false},  {"microsocks auth", ProxyCase::Socks, true, false},
      {"microsocks url auth", ProxyCase::Socks, true, true}, {"tinyproxy", ProxyCase::Http, false, false},
      {"tinyproxy auth", ProxyCase::Http, true, false},  {"tinyproxy url auth", ProxyCase::Http, true, true},
      {"stunnel+tinyproxy", ProxyCase::Https, false, false}, {"stunnel+tinyproxy auth", ProxyCase::Https, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Login> daemon_login;
    if (c.daemon_auth) daemon_login = login;
    std::unique_ptr<zvk_testing::daemons::Daemon> daemon, tunnel;
    std::string scheme;
    std::uint16_t port = 0;
    if (c.kind == ProxyCase::Socks) {
      daemon = zvk_testing::daemons::start_microsocks(dir_.path(), daemon_login);
      scheme = "socks5://";
      port = daemon->port();
    } else {
      daemon = zvk_testing::daemons::start_tinyproxy(dir_.path(), daemon_login);
      scheme = "http://";
      port = daemon->port();
      if (c.kind == ProxyCase::Https) {
        tunnel = zvk_testing::daemons::start_stunnel(dir_.path(), good_cert_.cert_file, good_cert_.key_file, port);
        scheme = "https://";
        port = tunnel->port();
      }
    }
    const std::string host = c.kind == ProxyCase::Https ? "localhost" : "127.0.0.1";
    Socks5Server setting;
    if (c.daemon_auth && c.creds_in_url) {
      setting.proxy = scheme + login.user + ":" + login.password + "@" + host + ":" + std::to_string(port);
    } else {
      setting.proxy = scheme + host + ":" + std::to_string(port);
      if (c.daemon_auth) {
        setting.username = login.user;
        setting.password = login.password;
      }
    }
    for (TlsType kind : {TlsType::BuiltinTls, TlsType::PlatformTls}) {
      auto client = build_blocking_http_client(kind, false, setting);
      ASSERT_FALSE(client.configuration_error()) << *client.configuration_error();
      for (const auto* server : {&plain, &secure}) {
        auto r = client.get(server->base_url() + "/via-proxy");
        ASSERT_TRUE(r) << r.error().message << "\n" << daemon->log();
        EXPECT_EQ(r->body, "hello");
      }
    }
    if (c.daemon_auth) {
      // The proxy is really in the path: a wrong password is refused by it.
      Socks5Server wrong = setting;
      wrong.proxy = scheme + host + ":" + std::to_string(port);
      wrong.username = login.user;
      wrong.password = "Wr0ngPw";
      auto r = build_blocking_http_client(TlsType::BuiltinTls, false, wrong).get(secure.base_url());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message.find("Wr0ngPw"), std::string::npos) << r.error().message;
    }
  }
  EXPECT_EQ(plain.count("GET"), 16u);
  EXPECT_EQ(secure.count("GET"), 16u);
}

TEST_F(HttpClientTest, DeadProxyFailsInsteadOfGoingDirect) {
  TestHttpServer plain(std::nullopt);
  const std::string port = std::to_string(zvk_testing::net::free_port());
  for (std::string proxy : {"socks5://127.0.0.1:" + port, "http://127.0.0.1:" + port, "127.0.0.1:" + port}) {
    auto r = build_blocking_http_client(TlsType::BuiltinTls, false, Socks5Server{proxy, "", ""}).get(plain.base_url());
    ASSERT_FALSE(r) << proxy;
    EXPECT_TRUE(r.error().is_connect()) << r.error().message;
  }
  EXPECT_EQ(plain.count("GET"), 0u);
}

TEST_F(HttpClientTest, UnusableProxyGivesAClientThatAlwaysFails) {
  TestHttpServer plain(std::nullopt);
  Capture all, capture;
  struct Case {
    Socks5Server setting;
    const char* error;
  } cases[] = {
      {{"proxy.example:8080", "", ""}, "Failed to configure proxy: The url is error: proxy.example:8080"},
      {{"socks4://127.0.0.1:1080", "", ""}, "Failed to configure proxy: The url is error: socks4"},
      // The typed text carries a password: it must not show up anywhere.
      {{"user:hunter2@proxy.example:8080", "", ""}, "Failed to configure proxy: The url is error: ***@proxy.example:8080"},
      {{"socks4://127.0.0.1:1080", "bob", "hunter2"}, "Failed to configure proxy: The url is error: socks4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.proxy);
    capture.clear();
    auto client = build_blocking_http_client(TlsType::BuiltinTls, false, c.setting);
    EXPECT_FALSE(client.is_default());
    ASSERT_TRUE(client.configuration_error());
    EXPECT_EQ(*client.configuration_error(), c.error);
    for (int i = 0; i < 2; ++i) {
      auto r = client.get(plain.base_url());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, HttpErrorKind::Builder);
      EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_EQ(count_at(capture, Level::Info, c.error), 1u);
  }
  // A proxy with a TLS kind that cannot be set up fails the same way.
  tls::ScopedTlsConnectorFactory broken(TlsType::PlatformTls,
                                        [](bool) -> zvk_common::Result<tls::TlsClientConfigPtr> {
                                          return zvk_common::fail("connector disabled");
                                        });
  auto client = build_blocking_http_client(TlsType::PlatformTls, false, Socks5Server{"127.0.0.1:1", "u", "hunter2"});
  ASSERT_TRUE(client.configuration_error());
  EXPECT_EQ(*client.configuration_error(), "Failed to create a proxied client: connector disabled");
  EXPECT_FALSE(client.get(plain.base_url()));
  EXPECT_EQ(plain.count("GET"), 0u);
  for (const auto& r : all.records()) EXPECT_EQ(r.message.find("hunter2"), std::string::npos) << r.message;
}

TEST_F(HttpClientTest, ErrorTextsCarryNoUrlCredentials) {
  const std::string port = std::to_string(zvk_testing::net::free_port());
  auto r = build_blocking_http_client(TlsType::BuiltinTls, false, std::nullopt)
               .get("https://alice:hunter2@127.0.0.1:" + port + "/x");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, ::testing::HasSubstr("https://127.0.0.1:" + port + "/x"));
  EXPECT_EQ(r.error().message.find("hunter2"), std::string::npos) << r.error().message;
  EXPECT_EQ(redact_credentials("see socks5://u:p@h:1 and https://a@b/ now"), "see socks5://***@h:1 and https://a@b/ now");
  EXPECT_EQ(redact_credentials("at https://u:p@ss@wo@rd@h:1/x?q@1 \"http://v:w@x@y\""),
            "at https://***@h:1/x?q@1 \"http://***@y\"");
}

TEST_F(HttpClientTest, FallbackUnderNStopsAtTheCertificateAndCachesNothing) {
  // Only "Y" permits accepting; every other value behaves as "N".
  for (const char* value : {"N", "", "y", "YES", " Y"}) {
    SCOPED_TRACE(std::string("option \"") + value + "\"");
    set_insecure_fallback(value);
    TestHttpServer self(self_signed_cert_);
    const std::string url = self.base_url() + "/check";
    Capture capture;
    auto client = http_client_for_url(url, std::nullopt);
    EXPECT_EQ(client.tls_type(), TlsType::PlatformTls);
    EXPECT_FALSE(client.accepts_invalid_certs());
    EXPECT_EQ(count_at(capture, Level::Warn, "with BuiltinTls, err: "), 1u);
    EXPECT_EQ(count_at(capture, Level::Error, "Failed to connect to server " + url + " with PlatformTls, err: "), 1u);
    EXPECT_FALSE(capture.contains("trying accept invalid cert"));
    EXPECT_EQ(tls::cached_tls_type(url), std::nullopt);
    // The returned client does not accept the certificate either.
    EXPECT_FALSE(client.get(url));
    self.stop();
    EXPECT_EQ(self.failed_handshakes(), 3u);  // BuiltinTls, PlatformTls, the GET
    EXPECT_EQ(self.requests().size(), 0u);
  }
}

TEST_F(HttpClientTest, FallbackUnderYAcceptsOnRetryAndTheNextClientSendsNoHead) {
  set_insecure_fallback("Y");
  TestHttpServer self(self_signed_cert_);
  const std::string url = self.base_url() + "/check";
  Capture capture;
  auto first = http_client_for_url(url, std::nullopt);
  EXPECT_EQ(self.count("HEAD"), 1u);
  EXPECT_EQ(first.tls_type(), TlsType::BuiltinTls);
  EXPECT_TRUE(first.accepts_invalid_certs());
  EXPECT_TRUE(capture.contains("with BuiltinTls, err: "));
  EXPECT_TRUE(capture.contains("trying accept invalid cert"));
  EXPECT_TRUE(capture.contains("Successfully connected to server " + url + " with BuiltinTls"));
  EXPECT_EQ(tls::cached_tls_type(url), TlsType::BuiltinTls);
  EXPECT_EQ(tls::cached_accept_invalid_cert(url), true);

  auto second = http_client_for_url(self.base_url() + "/other", std::nullopt);
  EXPECT_EQ(self.count("HEAD"), 1u);
  EXPECT_TRUE(second.accepts_invalid_certs());
  auto r = second.get(url);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "hello");

  // The option going back to "N" stops the cached flag from counting.
  set_insecure_fallback("N");
  auto third = http_client_for_url(url, std::nullopt);
  EXPECT_FALSE(third.accepts_invalid_certs());
  EXPECT_FALSE(third.get(url));
  self.stop();
  // The first validating attempt and the third client's GET: a cached kind
  // with a known flag is not tested again, so that client sent no HEAD.
  EXPECT_EQ(self.failed_handshakes(), 2u);
  EXPECT_EQ(self.count("HEAD"), 1u);
}

TEST_F(HttpClientTest, FullFallbackOrderUnderYWhenNothingWorks) {
  set_insecure_fallback("Y");
  // Nothing listens: every attempt fails to connect, whatever it accepts.
  const std::string url = "https://localhost:" + std::to_string(zvk_testing::net::free_port()) + "/";
  Capture capture;
  auto client = http_client_for_url(url, std::nullopt);
  std::vector<std::string> order;
  for (const auto& r : capture.records()) {
    if (r.target != "vodozarezuv::zvks_http::http_client") continue;
    std::string m = r.message;
    m = m.substr(0, m.find(", err: ")) + (m.ends_with("trying accept invalid cert")  ? " -> accept"
                                          : m.ends_with("trying PlatformTls")         ? " -> platform"
                                                                                       : " -> end");
    order.push_back(std::string(zvk_common::log::level_name(r.level)) + " " + m.substr(m.find(" with ") + 6));
  }
  EXPECT_THAT(order, ::testing::ElementsAre("WARN BuiltinTls -> accept", "WARN BuiltinTls -> platform",
                                            "WARN PlatformTls -> accept", "ERROR PlatformTls -> end"));
  EXPECT_EQ(client.tls_type(), TlsType::PlatformTls);
  EXPECT_TRUE(client.accepts_invalid_certs());
  EXPECT_EQ(tls::cached_tls_type(url), std::nullopt);
}

TEST_F(HttpClientTest, HeadStatusCountsAndOtherFailuresAreNotCached) {
  TestHttpServer server(good_cert_, [](const Request& req) {
    if (req.target.starts_with("/loop")) return Response{302, {{"Location", "/loop"}}, ""};
    return Response{404, {}, "no"};
  });
  auto client = http_client_for_url(server.base_url() + "/missing", std::nullopt);
  EXPECT_EQ(tls::cached_tls_type(server.base_url()), TlsType::BuiltinTls);
  EXPECT_EQ(server.count("HEAD"), 1u);

  TestHttpServer loop(good_cert_, [](const Request&) { return Response{302, {{"Location", "/loop"}}, ""}; });
  Capture capture;
  auto looping = http_client_for_url(loop.base_url() + "/loop", std::nullopt);
  EXPECT_EQ(count_at(capture, Level::Warn, "with BuiltinTls, err: "), 1u);
  EXPECT_FALSE(capture.contains("trying"));
  EXPECT_EQ(tls::cached_tls_type(loop.base_url()), std::nullopt);
}

TEST_F(HttpClientTest, ProxyTlsKeyIsTheHttpsProxyForPlainRequests) {
  std::optional<Socks5Server> https_proxy = Socks5Server{"https://proxy.example:8443", "", ""};
  EXPECT_EQ(tls_key_url("http://api.example/x", https_proxy), "https://proxy.example:8443");
  EXPECT_EQ(tls_key_url("ws://api.example/x", https_proxy), "https://proxy.example:8443");
  EXPECT_EQ(tls_key_url("https://api.example/x", https_proxy), "https://api.example/x");
  EXPECT_EQ(tls_key_url("http://api.example/x", Socks5Server{"http://proxy.example", "", ""}), "http://api.example/x");
  EXPECT_EQ(tls_key_url("http://api.example/x", std::nullopt), "http://api.example/x");
}

TEST_F(HttpClientTest, ZstdBodiesComeBackDecoded) {
  const std::string text(100000, 'z');
  std::string packed(ZSTD_compressBound(text.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(), 3));
  TestHttpServer server(good_cert_, [&](const Request&) { return Response{200, {{"Content-Encoding", "zstd"}}, packed}; });
  auto r = build_blocking_http_client(TlsType::BuiltinTls, false, std::nullopt).get(server.base_url() + "/z");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body.size(), text.size());
  EXPECT_EQ(r->body, text);
  EXPECT_THAT(server.requests().at(0).headers["accept-encoding"], ::testing::HasSubstr("zstd"));
}

TEST_F(HttpClientTest, RedirectsAndStrictOptions) {
  TestHttpServer plain(std::nullopt);
  TestHttpServer server(good_cert_, [&](const Request& req) {
    if (req.target.starts_with("/hop/")) {
      int n = std::stoi(req.target.substr(5));
      return Response{302, {{"Location", n > 0 ? "/hop/" + std::to_string(n - 1) : "/done"}}, ""};
    }
    if (req.target == "/to-plain") return Response{302, {{"Location", plain.base_url() + "/p"}}, ""};
    if (req.target == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return Response{200, {}, "end " + req.target};
  });
  auto client = build_blocking_http_client(TlsType::BuiltinTls, false, std::nullopt);
  auto ten = client.get(server.base_url() + "/hop/9");  // ten redirects
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->body, "end /done");
  EXPECT_EQ(ten->redirects, 10);
  auto eleven = client.get(server.base_url() + "/hop/10");
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind, HttpErrorKind::Redirect);

  ClientOptions strict;
  strict.https_only = true;
  strict.connect_to = {"release.example:443:127.0.0.1:" + std::to_string(server.port())};
  CertSpec release;
  release.dns = {"release.example"};
  TestHttpServer release_server(ca_->issue("release", release));
  strict.connect_to = {"release.example:443:127.0.0.1:" + std::to_string(release_server.port())};
  auto strict_client = build_blocking_http_client(TlsType::BuiltinTls, false, std::nullopt, strict);
  auto ok = strict_client.get("https://release.example/file");
  ASSERT_TRUE(ok) << ok.error().message;
  auto http = strict_client.get(plain.base_url());
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().kind, HttpErrorKind::Builder);

  ClientOptions only_https;
  only_https.https_only = true;
  auto downgrade = build_blocking_http_client(TlsType::BuiltinTls, false, std::nullopt, only_https)
                       .get(server.base_url() + "/to-plain");
  ASSERT_FALSE(downgrade);
  EXPECT_EQ(downgrade.error().kind, HttpErrorKind::Redirect);
  EXPECT_EQ(plain.count("GET"), 0u);

  const std::string path = dir_ / "download.bin";
  auto saved = client.download(server.base_url() + "/file", path, std::chrono::seconds(10));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(zvk_testing::read_file(path), "end /file");
  EXPECT_EQ(zvk_testing::file_mode(path), 0600u);
  auto late = client.download(server.base_url() + "/slow", dir_ / "slow.bin", std::chrono::milliseconds(300));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, HttpErrorKind::Timeout) << late.error().message;
}

TEST_F(HttpClientTest, JsonPostSendsHeadersAndFallsBackLikeTheBlockingClient) {
  TestHttpServer good(good_cert_);
  auto ok = run(json_request_with_fallback(good.base_url() + "/api/x", "{\"a\":1}", "X-Extra: yes", good.base_url(),
                                           std::nullopt, false, false, std::nullopt));
  ASSERT_TRUE(ok) << ok.error().message;
  auto sent = good.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, "{\"a\":1}");
  EXPECT_EQ(sent.headers["content-type"], "application/json");
  EXPECT_EQ(sent.headers["x-extra"], "yes");
  EXPECT_EQ(tls::cached_tls_type(good.base_url()), TlsType::BuiltinTls);

  auto two = run(json_request_with_fallback(good.base_url() + "/api/y", "{}", "X-A: b: c", good.base_url(),
                                            std::nullopt, false, false, std::nullopt));
  ASSERT_TRUE(two);
  EXPECT_EQ(good.requests().at(1).headers.count("x-a"), 0u);

  TestHttpServer self(self_signed_cert_);
  {
    Capture capture;
    auto refused = run(json_request_with_fallback(self.base_url() + "/api/x", "{}", "", self.base_url(),
                                                  std::nullopt, false, false, std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(capture.count("try again with PlatformTls"), 1u);
    EXPECT_FALSE(capture.contains("danger accept invalid cert"));
    EXPECT_EQ(tls::cached_tls_type(self.base_url()), std::nullopt);
  }
  set_insecure_fallback("Y");
  Capture capture;
  auto accepted = run(json_request_with_fallback(self.base_url() + "/api/x", "{\"b\":2}", "", self.base_url(),
                                                 std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(capture.count("try again, danger accept invalid cert"), 1u);
  EXPECT_EQ(self.requests().at(0).body, "{\"b\":2}");
  EXPECT_EQ(tls::cached_tls_type(self.base_url()), TlsType::BuiltinTls);
  EXPECT_EQ(tls::cached_accept_invalid_cert(self.base_url()), true);
  self.stop();
  // BuiltinTls and PlatformTls under "N", then BuiltinTls before accepting.
  EXPECT_EQ(self.failed_handshakes(), 3u);
  EXPECT_EQ(self.requests().size(), 1u);
}

TEST_F(HttpClientTest, HeartbeatRetryWarningsAreThrottled) {
  TestHttpServer self(self_signed_cert_);
  Capture capture;
  for (int i = 0; i < 3; ++i) {
    auto r = run(json_request_with_fallback(self.base_url() + "/api/heartbeat", "{}", "", self.base_url(),
                                            std::nullopt, false, false, std::nullopt));
    ASSERT_FALSE(r);
  }
  EXPECT_EQ(capture.count("try again with PlatformTls"), 1u);
  // Other URLs log every retry.
  for (int i = 0; i < 2; ++i)
    (void)run(json_request_with_fallback(self.base_url() + "/api/other", "{}", "", self.base_url(), std::nullopt,
                                         false, false, std::nullopt));
  EXPECT_EQ(capture.count("try again with PlatformTls"), 3u);
}

// A request that would carry another header or request in it never leaves.
TEST_F(HttpClientTest, HeaderInjectionIsRefusedBeforeAnyConnection) {
  TestHttpServer plain(std::nullopt);
  struct Case {
    const char* name;
    HttpRequest request;
  } cases[] = {
      {"CR LF in a value", {"GET", plain.base_url(), {{"X-A", "1\r\nX-Injected: yes"}}, {}, {}, {}}},
      {"LF in a value", {"GET", plain.base_url(), {{"X-A", "1\nGET /other HTTP/1.1"}}, {}, {}, {}}},
      {"colon in a name", {"GET", plain.base_url(), {{"X-A: 1\r\nX-B", "2"}}, {}, {}, {}}},
      {"a length of the caller's", {"POST", plain.base_url(), {{"Content-Length", "0"}}, "smuggled", {}, {}}},
      {"CR LF in the method", {"GET / HTTP/1.1\r\nX-A: 1\r\n\r\nGET", plain.base_url(), {}, {}, {}, {}}},
  };
  auto client = build_blocking_http_client(TlsType::Plain, false, std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.send(c.request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::Builder);
    EXPECT_THAT(r.error().message, ::testing::StartsWith("error sending request for url (" + plain.base_url() + ")"));
  }
  plain.stop();
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(HttpClientTest, BodiesFramedEveryWayOverARealConnection) {
  const std::string text(50000, 'q');
  std::string packed(ZSTD_compressBound(text.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(), 3));
  std::string chunked_zstd;
  for (std::size_t at = 0; at < packed.size(); at += 1000) {
    auto piece = packed.substr(at, 1000);
    chunked_zstd += fmt::format("{:x};ext=1\r\n", piece.size()) + piece + "\r\n";
  }
  chunked_zstd += "0\r\nX-Checksum: none\r\n\r\n";
  // The server closes after each answer.
  struct Case {
    const char* name;
    std::string answer;
    std::optional<HttpErrorKind> error;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;a=b\r\nabc\r\n4\r\ndefg\r\n0\r\nX-T: 1\r\n\r\n",
       std::nullopt, "abcdefg"},
      {"chunked zstd", "HTTP/1.1 200 OK\r\nContent-Encoding: zstd\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_zstd,
       std::nullopt, text},
      {"until the close", "HTTP/1.1 200 OK\r\n\r\nto the end", std::nullopt, "to the end"},
      {"shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", HttpErrorKind::Body,
       ""},
      {"cut in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", HttpErrorKind::Body, ""},
      {"malformed head", "HTTP/1.1 2OO OK\r\n\r\n", HttpErrorKind::Request, ""},
      {"oversized head", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(100000, 'b') + "\r\n\r\n",
       HttpErrorKind::Request, ""},
      {"nothing at all", "", HttpErrorKind::Request, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](const std::string&, std::size_t) { return RawServer::Answer{c.answer, true}; });
    auto r = build_blocking_http_client(TlsType::Plain, false, std::nullopt).get(server.url("/framed"));
    if (c.error) {
      ASSERT_FALSE(r) << "a short or broken answer is never a success: " << r->body.substr(0, 40);
      EXPECT_EQ(r.error().kind, *c.error) << r.error().message;
      EXPECT_THAT(r.error().message, ::testing::StartsWith("error sending request for url (" + server.url("/framed") + "): "));
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body.size(), c.body.size());
      EXPECT_EQ(r->body, c.body);
    }
  }
}

TEST_F(HttpClientTest, KeptAliveConnectionIsReusedUntilTheServerSaysClose) {
  RawServer server([](const std::string&, std::size_t index) {
    // The third answer asks to close, and does.
    if (index == 2) return RawServer::Answer{ok_answer("bye", "Connection: close\r\n").bytes, true};
    return ok_answer("ok " + std::to_string(index));
  });
  {
    auto client = build_blocking_http_client(TlsType::Plain, false, std::nullopt);
    std::vector<std::string> bodies;
    for (int i = 0; i < 4; ++i) {
      auto r = client.get(server.url("/k" + std::to_string(i)));
      ASSERT_TRUE(r) << r.error().message;
      bodies.push_back(r->body);
    }
    EXPECT_THAT(bodies, ::testing::ElementsAre("ok 0", "ok 1", "bye", "ok 3"));
    EXPECT_EQ(server.connections(), 2u);
  }
  // A client that is gone closes what it kept; the next one has its own.
  auto r = build_blocking_http_client(TlsType::Plain, false, std::nullopt).get(server.url("/other"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(server.connections(), 3u);
}

TEST_F(HttpClientTest, ADeadKeptAliveConnectionIsRetriedOnlyForIdempotentMethods) {
  // The second and the fourth request are read and the connection closed
  // without a word, as a server does whose idle limit passed just then.
  RawServer server([](const std::string&, std::size_t index) {
    if (index == 1 || index == 3) return RawServer::Answer{"", true};
    return ok_answer("answer " + std::to_string(index));
  });
  auto client = build_blocking_http_client(TlsType::Plain, false, std::nullopt);
  auto first = client.get(server.url("/a"));
  ASSERT_TRUE(first) << first.error().message;
  auto second = client.get(server.url("/b"));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->body, "answer 2");
  EXPECT_EQ(server.connections(), 2u);
  // A POST may have been acted on: it is not sent again.
  auto post = client.post(server.url("/c"), "once");
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().kind, HttpErrorKind::Request) << post.error().message;
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(server.heads().size(), 4u);
}

// An idle connection that has something to read (bytes behind the last
// response, or the server's close) never carries the next request, which
// would otherwise take those bytes for its answer, or fail unsent.
TEST_F(HttpClientTest, AnIdleConnectionWithSomethingToReadIsNotReused) {
  struct Case {
    const char* name;
    std::string late;  // sent once the first response was taken; empty: the server closes
  } cases[] = {
      {"bytes behind a complete response", ok_answer("late").bytes},
      {"the server closed it", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::condition_variable cv;
    bool first_taken = false, late_arrived = false;
    RawServer server([&](const std::string&, std::size_t index) {
      RawServer::Answer answer = ok_answer("answer " + std::to_string(index));
      if (index != 0) return answer;
      answer.close = c.late.empty();
      answer.after = [&](int fd) {
        {
          std::unique_lock lock(m);
          cv.wait(lock, [&] { return first_taken; });
        }
        if (c.late.empty()) {
          ::shutdown(fd, SHUT_WR);
        } else {
          EXPECT_EQ(::write(fd, c.late.data(), c.late.size()), static_cast<ssize_t>(c.late.size()));
        }
        // Until the client's side has acknowledged it all (the end too).
        int queued = 0;
        while (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) std::this_thread::yield();
        {
          std::lock_guard lock(m);
          late_arrived = true;
        }
        cv.notify_all();
      };
      return answer;
    });
    auto client = build_blocking_http_client(TlsType::Plain, false, std::nullopt);
    auto first = client.get(server.url("/a"));
    ASSERT_TRUE(first) << first.error().message;
    {
      std::unique_lock lock(m);
      first_taken = true;
      cv.notify_all();
      cv.wait(lock, [&] { return late_arrived; });
    }
    auto second = client.post(server.url("/b"), "data");
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->body, "answer 1");
    EXPECT_EQ(server.connections(), 2u);
  }
}

TEST_F(HttpClientTest, RedirectsChangeTheMethodAsBrowsersDoAndKeepCredentialsHome) {
  std::string other_base;
  std::uint16_t server_port = 0;
  TestHttpServer server(std::nullopt, [&](const Request& req) {
    if (req.target == "/see-other") return Response{303, {{"Location", "/after-303"}}, ""};
    if (req.target == "/found") return Response{302, {{"Location", "after-302?q=1"}}, ""};
    if (req.target == "/temporary") return Response{307, {{"Location", "../kept/307"}}, ""};
    if (req.target == "/dir/permanent") return Response{308, {{"Location", "sub/308"}}, ""};
    if (req.target == "/away") return Response{302, {{"Location", other_base + "/landed"}}, ""};
    if (req.target == "/away-relative")
      return Response{302, {{"Location", "//127.0.0.1:" + std::to_string(server_port) + "/landed"}}, ""};
    return Response{200, {}, req.method + " " + req.target + " [" + req.body + "]"};
  });
  other_base = "http://127.0.0.1:" + std::to_string(server.port());
  server_port = server.port();
  auto client = build_blocking_http_client(TlsType::Plain, false, std::nullopt);
  struct Case {
    std::string method, path, final_body, final_url;
  } cases[] = {
      {"POST", "/see-other", "GET /after-303 []", server.base_url() + "/after-303"},
      {"PUT", "/see-other", "GET /after-303 []", server.base_url() + "/after-303"},
      {"POST", "/found", "GET /after-302?q=1 []", server.base_url() + "/after-302?q=1"},
      {"PUT", "/found", "PUT /after-302?q=1 [data]", server.base_url() + "/after-302?q=1"},
      {"POST", "/temporary", "POST /kept/307 [data]", server.base_url() + "/kept/307"},
      {"POST", "/dir/permanent", "POST /dir/sub/308 [data]", server.base_url() + "/dir/sub/308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = client.send(HttpRequest{c.method, server.base_url() + c.path, {}, "data", {}, {}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, c.final_body);
    EXPECT_EQ(r->url, c.final_url);
    EXPECT_EQ(r->redirects, 1);
  }
  auto head = client.head(server.base_url() + "/see-other");
  ASSERT_TRUE(head);
  EXPECT_EQ(server.requests().back().method, "HEAD") << "303 leaves HEAD as it is";

  // The caller's Authorization and Cookie stay with the server they were
  // meant for; other headers go along.
  auto away = client.send(HttpRequest{
      "GET", server.base_url() + "/away", {{"Authorization", "Bearer t0ken"}, {"Cookie", "s=1"}, {"X-Keep", "1"}}, {}, {}, {}});
  ASSERT_TRUE(away) << away.error().message;
  EXPECT_EQ(away->url, other_base + "/landed");
  auto seen = server.requests();
  const auto& first = seen[seen.size() - 2];
  const auto& landed = seen.back();
  EXPECT_EQ(first.headers.at("authorization"), "Bearer t0ken");
  EXPECT_EQ(landed.target, "/landed");
  EXPECT_EQ(landed.headers.count("authorization"), 0u);
  EXPECT_EQ(landed.headers.count("cookie"), 0u);
  EXPECT_EQ(landed.headers.at("x-keep"), "1");

  // So do the URL's credentials: sent as Basic authentication, decoded.
  const std::string with_credentials = "http://Aladdin:open%20sesame@localhost:" + std::to_string(server.port());
  for (const char* path : {"/away", "/away-relative"}) {
    SCOPED_TRACE(path);
    auto signed_in = client.get(with_credentials + path);
    ASSERT_TRUE(signed_in) << signed_in.error().message;
    EXPECT_EQ(signed_in->url, other_base + "/landed");
    seen = server.requests();
    EXPECT_EQ(seen[seen.size() - 2].headers.at("authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(seen.back().headers.count("authorization"), 0u);
  }
}

TEST_F(HttpClientTest, ALimitThatPassesBeforeTheConnectionIsUpIsAConnectFailure) {
  // The server takes the connection and never answers the TLS handshake.
  RawServer mute([](const std::string&, std::size_t) { return RawServer::Answer{}; });
  struct Case {
    const char* name;
    ClientOptions options;
    const char* text;
  } cases[] = {
      {"whole limit", {std::chrono::milliseconds(300)}, "operation timed out after 300 ms"},
      {"connect limit", {std::chrono::seconds(20), std::chrono::milliseconds(200)}, "operation timed out after 200 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = build_blocking_http_client(TlsType::BuiltinTls, false, std::nullopt, c.options).get(mute.url("/", "https"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::Connect);
    EXPECT_EQ(r.error().message, "error sending request for url (" + mute.url("/", "https") + "): " + c.text);
  }
  EXPECT_TRUE(mute.heads().empty());
}

// A name lookup that hangs, of the server or of the proxy, does not hold the
// request past its limit: the request ends while the lookup still waits, and
// the late answer is dropped.
TEST_F(HttpClientTest, AHangingNameLookupEndsAtTheLimit) {
  struct Case {
    const char* name;
    std::optional<Socks5Server> proxy;
  } cases[] = {
      {"the server's", std::nullopt},
      {"an HTTP proxy's", Socks5Server{"http://slow-proxy.example:3128", "", ""}},
      {"an HTTPS proxy's", Socks5Server{"https://slow-proxy.example", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::condition_variable cv;
    bool released = false, returned = false;
    zvk_common::socket_client::ScopedResolver hanging(
        [&](const std::string&, std::uint16_t) -> zvk_common::IoResult<std::vector<zvk_common::tcp::SocketAddress>> {
          std::unique_lock lock(m);
          cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
          returned = true;
          cv.notify_all();
          return zvk_common::io_fail(zvk_common::IoKind::Other, "no such host");
        });
    auto r = build_blocking_http_client(TlsType::Plain, false, c.proxy, {std::chrono::milliseconds(300)})
                 .get("http://slow.example/");
    bool request_waited_for_lookup = false;
    {
      std::lock_guard lock(m);
      request_waited_for_lookup = returned;
      released = true;
    }
    cv.notify_all();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::Connect);
    EXPECT_EQ(r.error().message,
              "error sending request for url (http://slow.example/): operation timed out after 300 ms");
    EXPECT_FALSE(request_waited_for_lookup);
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return returned; });
  }
}

// The name of an HTTP proxy is looked up like a server's, and each of its
// addresses is tried in turn.
TEST_F(HttpClientTest, EachAddressOfAProxysNameIsTried) {
  // The proxy answers with the request line it was sent.
  RawServer proxy_server([](const std::string& head, std::size_t) { return ok_answer(head.substr(0, head.find('\r'))); });
  const auto loopback = asio::ip::make_address("127.0.0.1");
  const std::uint16_t dead = zvk_testing::net::free_port();
  zvk_common::socket_client::ScopedResolver names(
      [&](const std::string& host, std::uint16_t) -> zvk_common::IoResult<std::vector<zvk_common::tcp::SocketAddress>> {
        if (host != "proxy.test") return zvk_common::io_fail(zvk_common::IoKind::Other, "no such host");
        return std::vector<zvk_common::tcp::SocketAddress>{{loopback, dead}, {loopback, proxy_server.port()}};
      });
  auto r = build_blocking_http_client(TlsType::Plain, false, Socks5Server{"http://proxy.test:3128", "", ""})
               .get("http://origin.test/x");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "GET http://origin.test/x HTTP/1.1");
}

// Over TLS only the closing alert tells the end of a body that runs until the
// close from a cut made by someone on the path.
TEST_F(HttpClientTest, ABodyUntilTheCloseNeedsTheTlsClosingAlert) {
  struct Case {
    const char* name;
    std::string answer;
    bool cut;
    std::optional<HttpErrorKind> error;
  } cases[] = {
      {"until the close, with the alert", "HTTP/1.1 200 OK\r\n\r\nall of it", false, std::nullopt},
      {"until the close, cut", "HTTP/1.1 200 OK\r\n\r\nall of it", true, HttpErrorKind::Body},
      {"by its length, then cut", ok_answer("all of it").bytes, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](const std::string&, std::size_t) { return RawServer::Answer{c.answer, true, {}, c.cut}; },
                     good_cert_);
    auto r = build_blocking_http_client(TlsType::Plain, false, std::nullopt).get(server.url("/", "https"));
    if (c.error) {
      ASSERT_FALSE(r) << "a cut body is never a success: " << r->body;
      EXPECT_EQ(r.error().kind, *c.error) << r.error().message;
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->body, "all of it");
    }
  }
}

// An exception from the body sink ends the transfer and comes back as the
// request's error.
TEST_F(HttpClientTest, AThrowingBodySinkEndsTheTransferWithItsText) {
  TestHttpServer plain(std::nullopt);
  HttpRequest request;
  request.url = plain.base_url() + "/body";
  request.body_sink = [](long, std::string_view) -> bool { throw std::runtime_error("the sink broke"); };
  auto r = build_blocking_http_client(TlsType::Plain, false, std::nullopt).send(request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Body);
  EXPECT_EQ(r.error().message, "error reading the response of url (" + request.url + "): the sink broke");
}

}  // namespace
}  // namespace vodozarezuv::zvks_http
