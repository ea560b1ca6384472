// Outside texts of the transports. Byte 0 picks the reader, the rest is the
// text: 0 decode_webrtc_endpoint, 1 read_session_description_json, 2
// sdp_fingerprint, 3 ice_servers_from_config, 4 offset_port (the next byte
// is the offset). None may crash, and each result keeps its own rules.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/zvk_common/src/stream/stream.h"
#include "libs/zvk_common/src/webrtc/setup/endpoint.h"
#include "libs/zvk_common/src/webrtc/setup/ice_servers.h"

namespace {

using namespace zvk_common;

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_ice_url(const std::string& url) {
  for (std::string_view s : {"stun:", "stuns:", "turn:", "turns:"})
    if (url.starts_with(s)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto decoded = webrtc::decode_webrtc_endpoint(text);
      if (decoded) check(text.starts_with("webrtc://"));
      break;
    }
    case 1: {
      auto d = webrtc::read_session_description_json(text);
      if (d) {
        // What was read writes to an endpoint and reads back the same.
        auto e = webrtc::encode_webrtc_endpoint(*d, false);
        check(e.has_value());
        auto back = webrtc::read_session_description_json(*webrtc::decode_webrtc_endpoint(*e));
        check(back && back->type == d->type && back->sdp == webrtc::rewrite_endpoint_sdp(d->sdp));
      }
      break;
    }
    case 2: {
      auto f = webrtc::sdp_fingerprint(text);
      if (f) check(text.find(*f) != std::string_view::npos);
      break;
    }
    case 3: {
      auto servers = webrtc::ice_servers_from_config(text);
      check(!servers.empty());
      for (const auto& s : servers)
        for (const auto& u : s.urls) check(is_ice_url(u));
      break;
    }
    default: {
      if (text.empty()) break;
      auto offset = static_cast<std::int32_t>(static_cast<std::int8_t>(text[0]));
      std::string_view address = text.substr(1);
      std::string moved = stream::offset_port(address, offset);
      // The host part never changes.
      auto colon = address.rfind(':');
      if (moved != address) check(colon != std::string_view::npos && moved.starts_with(address.substr(0, colon + 1)));
      break;
    }
  }
  return 0;
}
