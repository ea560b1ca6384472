// Requests a second to a local HTTPS server through the service's blocking
// client, beside libcurl's easy interface with the same options, in one run.
// Both keep their connection alive, so the ratio shows what the client adds
// per request (option set-up, result handling) on top of curl itself.
// Run with --benchmark_repetitions=8 --benchmark_enable_random_interleaving=true:
// whichever case runs first on a cold machine is otherwise the slower one.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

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

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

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

void BM_CurlEasy(benchmark::State& state) {
  CURL* h = curl_easy_init();
  std::string body;
  char errbuf[CURL_ERROR_SIZE];
  for (auto _ : state) {
    body.clear();
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, g_server->url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "zstd");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(h, CURLOPT_CAINFO, g_server->ca.ca_file().c_str());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    long status = 0;
    if (curl_easy_perform(h) != CURLE_OK ||
        (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status), status != 200) || body != "hello") {
      state.SkipWithError("request failed");
      break;
    }
  }
  curl_easy_cleanup(h);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CurlEasy)->UseRealTime();
BENCHMARK(BM_ServiceBlockingClient)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Loopback only; a private network when we may make one.
  zvk_testing::net::enter_private_network();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto server = std::make_unique<LocalServer>();
  g_server = server.get();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
