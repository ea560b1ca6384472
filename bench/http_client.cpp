// Requests a second to a local HTTPS server through the service's blocking
// client, beside the same request written and read by hand over one OpenSSL
// connection, in one run. Both keep their connection alive, so the ratio
// shows what the client adds per request (request writing, parsing, its
// limits and result handling) on top of TLS and the server.
// Run with --benchmark_repetitions=8 --benchmark_enable_random_interleaving=true:
// whichever case runs first on a cold machine is otherwise the slower one.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "libs/testing/testing.h"
#include "libs/testing/net/http_server.h"
#include "libs/testing/net/netns.h"
#include "libs/testing/net/pki.h"
#include "src/zvks_http/http_client.h"

namespace {

struct LocalServer {
  zvk_testing::TempDir dir;
  zvk_testing::pki::TestCa ca{dir.path(), "Bench"};
  zvk_testing::ScopedEnv roots{"SSL_CERT_FILE", ca.ca_file()};
  zvk_testing::http::TestHttpServer server{ca.issue("server", zvk_testing::pki::CertSpec{})};
  std::string url = server.base_url() + "/bench";
};

LocalServer* g_server = nullptr;

void BM_ServiceBlockingClient(benchmark::State& state) {
  auto client = vodozarezuv::zvks_http::build_blocking_http_client(vodozarezuv::zvks_http::TlsType::BuiltinTls, false,
                                                                   std::nullopt);
  for (auto _ : state) {
    auto r = client.get(g_server->url);
    if (!r || r->body != "hello") {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The same request written and read by hand over one OpenSSL connection:
// the cost of TLS and the server with nothing of a client on top.
void BM_RawTlsKeepAlive(benchmark::State& state) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, g_server->ca.ca_file().c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(g_server->server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set1_host(ssl, "localhost");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || SSL_connect(ssl) != 1) {
    state.SkipWithError("connect failed");
  }
  const std::string request = "GET /bench HTTP/1.1\r\nHost: localhost:" + std::to_string(g_server->server.port()) +
                              "\r\nAccept: */*\r\nAccept-Encoding: zstd\r\n\r\n";
  std::string in;
  char buf[16384];
  for (auto _ : state) {
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) {
      state.SkipWithError("write failed");
      break;
    }
    in.clear();
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos || in.size() < end + 4 + 5) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    if (end == std::string::npos || in.compare(end + 4, std::string::npos, "hello") != 0 ||
        !in.starts_with("HTTP/1.1 200")) {
      state.SkipWithError("request failed");
      break;
    }
  }
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawTlsKeepAlive)->UseRealTime();
BENCHMARK(BM_ServiceBlockingClient)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Loopback only; a private network when we may make one.
  zvk_testing::net::enter_private_network();
  auto server = std::make_unique<LocalServer>();
  g_server = server.get();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
