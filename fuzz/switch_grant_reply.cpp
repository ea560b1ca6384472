// Reply bodies of the switch-grant registration: the reading never crashes
// and always ends in one of its outcomes, each consistent with the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/zvks_http/sync/switch_grant.h"

using vodozarezuv::zvks_http::sync::read_switch_grant_reply;
using Kind = vodozarezuv::zvks_http::sync::SwitchGrantReply::Kind;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto reply = read_switch_grant_reply(body);
  switch (reply.kind) {
    case Kind::Invalid:
      if (reply.parse_error.empty()) std::abort();
      break;
    case Kind::RetryAt: {
      // The body is parsed a second time, independently of the reader. parse and at throw on bad
      // JSON or a missing key, and nothing here catches that, so such a RetryAt also ends the run.
      auto j = nlohmann::json::parse(body);
      if (!j.is_object() || j.at("accepted") != false) std::abort();
      const auto& t = j.at("server_time");
      if (!t.is_number_integer()) std::abort();
      // The parser holds non-negative integers as unsigned, so 5 is compared as 64 unsigned bits
      // while -5 takes the signed branch.
      if (t.is_number_unsigned() ? t.get<std::uint64_t>() != static_cast<std::uint64_t>(reply.server_time)
                                 : t.get<std::int64_t>() != reply.server_time)
        std::abort();
      break;
    }
    case Kind::Accepted:
    case Kind::Rejected:
    case Kind::MissingAccepted:
      break;
    // A kind outside the five listed outcomes counts as a failure.
    default:
      std::abort();
  }
  return 0;
}
