/*
 * Hashes the cache's keys, creates the single cache on first use and drops the entries of one
 * peer. The hash key and the cache are allocated once and never destroyed, so late callers at
 * process exit still find them.
 */
#include "libs/zvk_common/src/webrtc/peer_cache.h"

#include <sodium.h>

#include <array>
#include <cstring>

#include "libs/zvk_common/src/log/log.h"

namespace zvk_common::webrtc {

namespace {

const std::array<unsigned char, crypto_shorthash_KEYBYTES>& hash_key() {
  static const auto& key = *new std::array<unsigned char, crypto_shorthash_KEYBYTES>([] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
    // libsodium must be initialised before its random bytes are drawn; without it there is no key
    // to hash with.
    if (sodium_init() < 0) std::abort();
    randombytes_buf(k.data(), k.size());
    return k;
  }());
  return key;
}

}  // namespace

std::size_t WebRtcPeerCache::KeyHash::operator()(const std::string& key) const {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(key.data()), key.size(), hash_key().data());
  std::size_t h = 0;
  // Copies no more than the smaller of the two sizes, so neither buffer is overrun.
  std::memcpy(&h, out, sizeof h < sizeof out ? sizeof h : sizeof out);
  return h;
}

WebRtcPeerCache& WebRtcPeerCache::instance() {
  static WebRtcPeerCache& cache = *new WebRtcPeerCache();
  return cache;
}

std::vector<std::string> WebRtcPeerCache::remove_peer(const stack::PeerConnection* peer) {
  std::vector<std::string> removed;
  std::lock_guard lock(mutex_);
  for (auto it = map_.begin(); it != map_.end();) {
    if (it->second.peer_connection.get() == peer) {
      LOG_DEBUG("zvk_common::webrtc", "WebRTC session removed key: {}", it->first);
      removed.push_back(it->first);
      // erase returns the next entry, since the erased iterator can no longer be advanced.
      it = map_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

}  // namespace zvk_common::webrtc
