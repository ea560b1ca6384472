// Random text through the description reader and the checks of setting a
// remote description: a description or one error, never a crash. Whatever
// reads as an offer must be answerable, and the answer must read back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/zvk_common/src/webrtc/stack/sdp/sdp.h"

namespace sdp = zvk_common::webrtc::stack::sdp;
using zvk_common::webrtc::stack::SdpType;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = sdp::parse(text);
  if (!d && d.error().text().empty()) std::abort();
  for (auto type : {SdpType::Offer, SdpType::Answer}) {
    auto r = sdp::read_remote(type, text);
    if (!r) {
      if (r.error().text().empty()) std::abort();
      continue;
    }
    if (!d) std::abort();  // a session cannot read where the grammar failed
    if (type == SdpType::Answer && r->setup == sdp::Setup::ActPass) std::abort();
    if (type == SdpType::Offer) {
      sdp::LocalSession local;
      local.session_id = 1;
      local.ice_ufrag = "AAAAAAAAAAAAAAAA";
      local.ice_pwd = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
      local.fingerprint = "sha-256 00:11";
      auto answer = sdp::read_remote(SdpType::Answer, sdp::write_answer(local, *r));
      if (!answer || answer->legacy_form != r->legacy_form) std::abort();
    }
  }
  return 0;
}
