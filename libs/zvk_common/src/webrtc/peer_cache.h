#pragma once
// WebRtcPeerCache: the process-wide map of live sessions, key text to a copy
// of the link. One mutex, held only for map work: never across a call into
// the stack or a wait. Keys are hashed with a keyed short hash under a key
// chosen at random per process.

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "libs/zvk_common/src/webrtc/link.h"

namespace zvk_common::webrtc {

class WebRtcPeerCache {
 public:
  struct KeyHash {
    std::size_t operator()(const std::string& key) const;
  };
  using Map = std::unordered_map<std::string, WebRtcLink, KeyHash>;

  static WebRtcPeerCache& instance();

  // Runs f(Map&) under the lock; f must not wait or call the stack.
  template <class F>
  decltype(auto) with_map(F&& f) {
    std::lock_guard lock(mutex_);
    return f(map_);
  }

  // Removes every entry whose link refers to `peer`, logging each key.
  std::vector<std::string> remove_peer(const stack::PeerConnection* peer);

 private:
  WebRtcPeerCache() = default;
  std::mutex mutex_;
  Map map_;
};

}  // namespace zvk_common::webrtc
