/*
 * Checks that the runtime is built once with two workers that run a link's handlers and closes,
 * and that a failed build leaves closes without effect. The build result is kept for the life of
 * the process, so each test needs a process of its own in which the runtime has not been used yet.
 */
#include "libs/zvk_common/src/webrtc/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "libs/testing/webrtc_fake/webrtc_fake.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/webrtc/handlers.h"

namespace zvk_common::webrtc {
namespace {

namespace asio = boost::asio;
namespace fake = zvk_testing::webrtc_fake;
using namespace std::chrono_literals;

// Counts by the names the kernel reports for this process's threads, so it also sees threads the
// runtime does not list.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) ++n;
  }
  return n;
}

template <class P>
bool eventually(P pred) {
  // Polls for about 3 s at most (1500 times 2 ms), then asks once more for the result.
  for (int i = 0; i < 1500 && !pred(); ++i) std::this_thread::sleep_for(2ms);
  return pred();
}

bool all_on(const std::vector<std::thread::id>& seen, const std::vector<std::thread::id>& workers) {
  return std::all_of(seen.begin(), seen.end(), [&](auto id) {
    return std::find(workers.begin(), workers.end(), id) != workers.end();
  });
}

TEST(WebRtcIoRuntime, FirstCallsOnTwoThreadsBuildItOnceWithTwoWorkers) {
  EXPECT_EQ(threads_named("webrtc-io"), 0);
  WebRtcIoRuntime* a = nullptr;
  WebRtcIoRuntime* b = nullptr;
  std::thread ta([&] { a = webrtc_io_runtime(); });
  std::thread tb([&] { b = webrtc_io_runtime(); });
  ta.join();
  tb.join();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  // Polled because each worker sets its own name after it has started.
  EXPECT_TRUE(eventually([] { return threads_named("webrtc-io") == 2; }));

  // Handlers and closes of a link all run on the two workers, and no third
  // thread appears.
  fake::FakeStack stack;
  auto pc = stack.make_peer_connection(a->executor());
  asio::io_context io;
  auto created = asio::co_spawn(io, pc->create_data_channel("bootstrap", {}), asio::use_future);
  // Runs the creation to its end on this thread, so the get() below does not block.
  io.run();
  auto channel = *created.get();
  auto parts = make_link_parts("k", pc, channel, "", 0, false);
  install_link_handlers(parts, true);
  auto link = parts.link;
  std::dynamic_pointer_cast<fake::FakeDataChannel>(channel)->open();
  pc->fire_candidate("1 1 udp 1 10.0.0.1 1 typ host");
  pc->fire_state(stack::PeerConnectionState::Connected);
  pc->drain();
  spawn_peer_close(link);
  EXPECT_TRUE(eventually([&] { return pc->closed_reports() == 1; }));
  pc->drain();
  EXPECT_FALSE(pc->handler_threads().empty());
  EXPECT_TRUE(all_on(pc->handler_threads(), a->worker_ids()));
  ASSERT_EQ(pc->close_threads().size(), 1u);
  EXPECT_TRUE(all_on(pc->close_threads(), a->worker_ids()));
  EXPECT_EQ(threads_named("webrtc-io"), 2);
  EXPECT_EQ(webrtc_io_runtime(), a);
}

TEST(WebRtcIoRuntime, FailedBuildIsLoggedOnceAndClosesStartNothing) {
  log::Capture capture;
  // Must come before the first webrtc_io_runtime() call, which stores its result for good.
  fail_webrtc_io_runtime_build_for_testing("no threads left");
  EXPECT_EQ(webrtc_io_runtime(), nullptr);
  EXPECT_EQ(webrtc_io_runtime(), nullptr);
  EXPECT_EQ(capture.count("failed to build the WebRTC I/O runtime: no threads left"), 1u);
  EXPECT_EQ(threads_named("webrtc-io"), 0);

  asio::io_context io;
  fake::FakeStack stack;
  auto pc = stack.make_peer_connection(io.get_executor());
  auto parts = make_link_parts("k", pc, std::make_shared<stack::PlaceholderChannel>(), "", 0, false);
  auto& link = parts.link;
  // Takes the gate's one permit by hand; the SendPermit below then owns it and gives it back.
  ASSERT_TRUE(link.send_gate->try_acquire());
  spawn_close_with_permit(link, SendPermit(link.send_gate));
  // With no runtime there is no close to wait for, so holding the permit would block later
  // senders.
  EXPECT_EQ(link.send_gate->available(), 1u);  // released at once
  spawn_peer_close(link);
  { SetupHandle h(link); }
  // The fake peer runs on this context, so a close that had been started would get its chance to
  // show here.
  io.run_for(50ms);
  EXPECT_EQ(pc->close_calls(), 0);
  EXPECT_EQ(capture.count("failed to build the WebRTC I/O runtime: "), 1u);
}

}  // namespace
}  // namespace zvk_common::webrtc
