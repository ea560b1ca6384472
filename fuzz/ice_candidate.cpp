// Random texts give a candidate or one error, never a crash; a candidate's
// own text reads back as a candidate with the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/zvk_common/src/webrtc/stack/ice/agent.h"
#include "libs/zvk_common/src/webrtc/stack/ice/candidate.h"

namespace ice = zvk_common::webrtc::stack::ice;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = ice::parse_candidate(text);
  if (c) {
    auto again = ice::parse_candidate(c->to_string());
    if (!again || again->foundation != c->foundation || again->priority != c->priority ||
        again->address != c->address || again->type != c->type)
      std::abort();
  } else if (!c.error().message.starts_with("invalid ICE candidate: ")) {
    std::abort();
  }
  ice::IceAgent agent(true);
  (void)agent.add_remote_candidate(text, ice::Clock::now());
  return 0;
}
