#pragma once
// What the updater trusts about releases: the host that publishes them, the
// keys that sign their metadata and the text put before the metadata bytes
// when a signature is checked. The service uses the values fixed at build
// time; they are never taken from options, IPC, the environment or any file,
// since whoever could set them could have this root service install their
// code. Tests pass their own value.

#include <array>
#include <string>
#include <vector>

namespace vodozarezuv::updater::release {

struct TrustedUpdateKey {
  std::string key_id;
  std::string algorithm;  // "ed25519"
  std::array<unsigned char, 32> public_key{};
};

struct ReleaseTrust {
  std::string release_host;                // lower case, e.g. "code.pelmora.net"
  std::vector<TrustedUpdateKey> keys;      // first match of key id and algorithm wins
  std::string signed_message_prefix;       // 28 bytes ending with a line feed
};

// The build's own trust. A build whose key setting does not decode to 32
// bytes gets an empty key table, so nothing verifies.
const ReleaseTrust& builtin_release_trust();

}  // namespace vodozarezuv::updater::release
