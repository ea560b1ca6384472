// post_api_request of a 1 KiB JSON body to a plain HTTP server on loopback,
// beside one json_request_with_fallback of the same request, in one run. The
// goal is at least 0.9 of the bare request's rate.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <string>

#include "libs/testing/net/http_server.h"
#include "libs/testing/net/netns.h"
#include "libs/testing/testing.h"
#include "src/common/api_request.h"
#include "libs/zvk_common/src/tls/tls_choice.h"
#include "src/zvks_http/http_client.h"

namespace {

struct LocalServer {
  zvk_testing::TempHome home;
  zvk_testing::http::TestHttpServer server{std::nullopt, [](const zvk_testing::http::Request&) {
                                             zvk_testing::http::Response r;
                                             r.body = R"({"accepted":true})";
                                             return r;
                                           }};
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  std::string url = base + "/api/bench";
  std::string body = "{\"pad\":\"" + std::string(1024 - 10, 'x') + "\"}";
};

LocalServer* g_server = nullptr;

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

void BM_JsonRequestWithFallback(benchmark::State& state) {
  boost::asio::io_context io(1);
  for (auto _ : state) {
    // The same request as post_api_request makes: the TLS choice remembered
    // for the URL (plain for http://), no proxy.
    auto tls = zvk_common::tls::cached_tls_type(g_server->url);
    auto accept = zvk_common::tls::cached_accept_invalid_cert(g_server->url);
    auto r = run(io, vodozarezuv::zvks_http::json_request_with_fallback(g_server->url, g_server->body, "",
                                                                        g_server->url, tls, accept, accept,
                                                                        std::nullopt));
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PostApiRequest(benchmark::State& state) {
  boost::asio::io_context io(1);
  for (auto _ : state) {
    auto r = run(io, vodozarezuv::common::post_api_request(g_server->url, g_server->body, std::nullopt,
                                                           g_server->base));
    if (!r) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_JsonRequestWithFallback)->UseRealTime();
BENCHMARK(BM_PostApiRequest)->UseRealTime();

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
