// The texts a failed proxied connect hands back: a proxy step's I/O error
// shows as "IO Error: ...", while a TCP connect error and the time-out error
// stay as they are.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "libs/testing/net/netns.h"
#include "libs/testing/net/pki.h"
#include "libs/testing/proxies/fake_server.h"
#include "libs/testing/proxies/helpers.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/proxy/proxy_connect.h"
#include "libs/zvk_common/src/tls/tls_choice.h"

namespace zvk_common::proxy {
namespace {

using zvk_testing::proxies::Conn;
using zvk_testing::proxies::FakeServer;

class ProxyErrorTexts : public ::testing::Test {
 protected:
  void SetUp() override { ZVK_NEED_PRIVATE_NETWORK(); }

  IoResult<ProxyTunnel> connect(const std::string& url, std::uint64_t timeout_ms = 2000) {
    config::Socks5Server setting{url, "", ""};
    return zvk_testing::proxies::run_coroutine(io, proxy_connect(setting, Target("rs.example:1"), std::nullopt, timeout_ms));
  }

  boost::asio::io_context io;
  zvk_testing::TempDir dir;
};

TEST_F(ProxyErrorTexts, StepIoErrorsCarryThePrefix) {
  FakeServer utf8([](Conn& c) {
    c.read_until("\r\n\r\n");
    c.write("HTTP/1.1 200 \xff\r\n\r\n");
  });
  auto r = connect("http://127.0.0.1:" + std::to_string(utf8.port()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "IO Error: stream did not contain valid UTF-8");
  EXPECT_EQ(r.error().kind, IoKind::InvalidData);
  // A last line cut off by the close is checked as well; a clean one is the end of file.
  for (auto [reply, error] : {std::pair{"HTTP/1.1 200 OK\r\nX: \xff", "IO Error: stream did not contain valid UTF-8"},
                              std::pair{"HTTP/1.1 200 OK\r\nX: a", "The end of file is reached"}}) {
    FakeServer cut([reply](Conn& c) {
      c.read_until("\r\n\r\n");
      c.write(reply);
    });
    r = connect("http://127.0.0.1:" + std::to_string(cut.port()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, error) << reply;
  }

  // The built-in TLS handshake of an HTTPS proxy, remembered so that no
  // fallback follows: its failure is a step's I/O error too.
  config::OVERRIDE_OPTION_MAP().write([](auto& m) { m["allow-insecure-tls-fallback"] = "N"; });
  tls::clear_tls_choice_cache();
  auto cert = zvk_testing::pki::self_signed(dir.path(), "proxy", {});
  FakeServer https([](Conn& c) { c.read_until("\r\n\r\n"); },
                   zvk_testing::proxies::TlsIdentity{cert.cert_file, cert.key_file});
  const std::string url = "https://127.0.0.1:" + std::to_string(https.port());
  tls::store_tls_choice(url, tls::TlsType::BuiltinTls, false);
  r = connect(url);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("IO Error: ")) << r.error().message;
  EXPECT_GT(r.error().message.size(), std::string("IO Error: ").size());
}

TEST_F(ProxyErrorTexts, ConnectErrorsAndTimeOutsStayAsTheyAre) {
  const std::uint16_t closed = zvk_testing::net::free_port();
  for (const char* scheme : {"http", "https", "socks5"}) {
    auto r = connect(std::string(scheme) + "://127.0.0.1:" + std::to_string(closed));
    ASSERT_FALSE(r) << scheme;
    EXPECT_EQ(r.error().kind, IoKind::ConnectionRefused) << scheme;
    EXPECT_FALSE(r.error().message.starts_with("IO Error")) << r.error().message;
  }
  FakeServer silent([](Conn& c) { c.read_until("never"); });
  auto r = connect("http://127.0.0.1:" + std::to_string(silent.port()), 200);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "deadline has elapsed");
}

}  // namespace
}  // namespace zvk_common::proxy
