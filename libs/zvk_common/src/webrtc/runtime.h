#pragma once
// The WebRTC I/O runtime: one io_context run by exactly two threads named
// "webrtc-io", built on first use and never stopped. Every peer connection
// is driven on it (the stack gets its executor), and every background close
// starts on it. Because two threads run it, everything it touches is strand-
// or lock-safe.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zvk_common::webrtc {

class WebRtcIoRuntime {
 public:
  static constexpr int kThreads = 2;
  WebRtcIoRuntime() = default;
  WebRtcIoRuntime(const WebRtcIoRuntime&) = delete;
  WebRtcIoRuntime& operator=(const WebRtcIoRuntime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::io_context& context() { return io_; }
  // Whether the calling thread is one of the runtime's workers.
  bool on_worker_thread() const;
  const std::vector<std::thread::id>& worker_ids() const { return ids_; }

  // Starts the workers; the error text when a thread cannot be made.
  std::string start();

 private:
  boost::asio::io_context io_;
  std::vector<std::thread::id> ids_;
};

// The runtime, or nullptr when building it failed; the first call builds it
// (concurrent first calls wait for that build), later calls return what the
// first one stored. A failed build is logged once and never retried.
WebRtcIoRuntime* webrtc_io_runtime();

// For tests, before the first use: the build fails with this text.
void fail_webrtc_io_runtime_build_for_testing(std::string error);

}  // namespace zvk_common::webrtc
