// Handler round trips over an IpcConnection to a served connection task
// (NatType, Config "id", a 100-option Options read), each beside a raw
// Unix-socket exchange of the same request and reply bytes. The ratio is what
// matters (goal: each request within 2x of its raw exchange).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <thread>
#include <vector>

#include "bench/handler_support.h"
#include "libs/zvk_common/src/config/identity.h"
#include "libs/zvk_common/src/config/options.h"

namespace {

using namespace handler_bench;
namespace data = zvk_common::ipc_data::data;

Data nat_type() { return Data{data::NatType{}}; }
Data config_id() { return Data{data::Config{"id", std::nullopt}}; }
Data options_read() { return Data{data::Options{}}; }

void seed() {
  static bool done = [] {
    zvk_common::config::StringMap options;
    for (int i = 0; i < 100; ++i) options["bench-option-" + std::to_string(i)] = "value-" + std::to_string(i);
    zvk_common::config::write_options(options);
    (void)zvk_common::config::device_id();
    return true;
  }();
  (void)done;
}

[[maybe_unused]] const bool registered = register_pair("NatType", seed, nat_type) &&
                                          register_pair("ConfigId", seed, config_id) &&
                                          register_pair("Options100", seed, options_read);

}  // namespace

BENCHMARK_MAIN();
