#pragma once
// The main() of the WebRTC benchmarks: they run inside the private ICE test
// network, and end without tearing down the WebRTC I/O runtime, which never
// stops.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "libs/testing/ice_peers/ice_network.h"

namespace bench_webrtc {

inline int run_in_ice_network(const char* name, int argc, char** argv) {
  std::string why;
  if (!zvk_testing::ice_peers::enter_ice_test_network(&why)) {
    std::fprintf(stderr, "%s: needs the private network: %s\n", name, why.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace bench_webrtc
