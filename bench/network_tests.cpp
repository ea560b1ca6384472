// One IPv6 STUN query (socket, resolution, Binding request and answer) to
// coturn on [::1], beside a bare sendto/recvfrom of the same request on one
// socket and from a fresh socket each time, in one run. The goal is at most
// three times the bare round trip.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstring>
#include <memory>

#include "libs/testing/net/daemons.h"
#include "libs/testing/net/netns.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/webrtc/stack/stun/binding_client.h"
#include "src/common/ipv6_discovery.h"

namespace {

namespace stun = zvk_common::webrtc::stack::stun;
constexpr std::uint16_t kPort = 3478;

void BM_BareSendRecv(benchmark::State& state) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 server{};
  server.sin6_family = AF_INET6;
  server.sin6_addr = in6addr_loopback;
  server.sin6_port = htons(kPort);
  stun::BindingTransaction tx(stun::Endpoint(boost::asio::ip::make_address("::1"), kPort));
  const auto request = tx.start(stun::Clock::now());
  unsigned char buffer[256];
  for (auto _ : state) {
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
    if (::recvfrom(fd, buffer, sizeof buffer, 0, nullptr, nullptr) <= 0) {
      state.SkipWithError("no answer");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

// The same from a fresh socket each time, as every query has one: the server
// then also sees a new source each time.
void BM_BareFreshSocket(benchmark::State& state) {
  sockaddr_in6 server{};
  server.sin6_family = AF_INET6;
  server.sin6_addr = in6addr_loopback;
  server.sin6_port = htons(kPort);
  stun::BindingTransaction tx(stun::Endpoint(boost::asio::ip::make_address("::1"), kPort));
  const auto request = tx.start(stun::Clock::now());
  unsigned char buffer[256];
  for (auto _ : state) {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
    const auto n = ::recvfrom(fd, buffer, sizeof buffer, 0, nullptr, nullptr);
    ::close(fd);
    if (n <= 0) {
      state.SkipWithError("no answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_QueryStunIpv6(benchmark::State& state) {
  boost::asio::io_context io(1);
  for (auto _ : state) {
    auto future = boost::asio::co_spawn(io, vodozarezuv::common::query_stun_ipv6("[::1]:3478"),
                                        boost::asio::use_future);
    io.restart();
    io.run();
    if (!future.get()) {
      state.SkipWithError("query failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BareSendRecv)->UseRealTime();
BENCHMARK(BM_BareFreshSocket)->UseRealTime();
BENCHMARK(BM_QueryStunIpv6)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Loopback only; a private network when we may make one.
  zvk_testing::net::enter_private_network();
  zvk_testing::TempDir dir;
  auto coturn = zvk_testing::daemons::start_coturn(dir.path(), {.user = {"u", "p"}, .port = kPort});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
