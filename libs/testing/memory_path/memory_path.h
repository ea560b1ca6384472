#pragma once
// Two DatagramPaths joined in memory, for tests of the layers above ICE
// (DTLS, SCTP) without sockets or candidates. Each side runs its handlers on
// a strand of the given executor, as the real path does; datagrams may be
// dropped, delayed and so reordered, drawn from a seeded generator.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "libs/zvk_common/src/webrtc/stack/ice/datagram_path.h"

namespace zvk_testing::memory_path {

using zvk_common::webrtc::stack::ice::DatagramPath;
using zvk_common::webrtc::stack::ice::PathState;

struct MemoryPathOptions {
  std::uint64_t seed = 1;
  double loss = 0.0;
  std::chrono::milliseconds min_delay{0};
  std::chrono::milliseconds max_delay{0};  // above min_delay: reordering
  PathState initial = PathState::Connected;
};

class MemoryPath : public DatagramPath {
 public:
  // What a test does to one side: a state change as ICE would report it
  // (sends are dropped unless connected or disconnected), or a cut that
  // drops everything this side sends.
  virtual void set_state(PathState state) = 0;
  virtual void set_cut(bool cut) = 0;
  virtual std::size_t sent() const = 0;
};

std::pair<std::shared_ptr<MemoryPath>, std::shared_ptr<MemoryPath>> make_memory_path_pair(
    boost::asio::any_io_executor executor, MemoryPathOptions options = {});

}  // namespace zvk_testing::memory_path
