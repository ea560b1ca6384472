#pragma once
// The log filter specification: which records of which module are written.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zvk_common/src/log/log.h"

namespace re2 {
class RE2;
}

namespace zvk_common::log {

class FilterSpec {
 public:
  struct Directive {
    std::string module;
    Level level;
  };

  // The threshold for a target: the longest module directive that covers it,
  // else the default level.
  Level level_for(std::string_view target) const;
  // Whether a record passes the module levels and the message expression.
  bool allows(Level level, std::string_view target, std::string_view message) const;
  // The most verbose level any directive lets through: the level gate.
  Level max_level() const;

  Level default_level() const { return default_level_; }
  const std::vector<Directive>& directives() const { return directives_; }
  bool has_message_filter() const { return message_filter_ != nullptr; }

 private:
  friend std::optional<FilterSpec> parse_filter_spec(std::string_view text);
  Level default_level_ = Level::Error;
  std::vector<Directive> directives_;  // longest module first
  std::shared_ptr<const re2::RE2> message_filter_;
};

std::optional<FilterSpec> parse_filter_spec(std::string_view text);

// Used when PELMORA_LOG is unset or does not parse. Records that a third-party
// library hands to us (HTTP client, TLS, WebRTC stack) are logged under the
// "...::library" and "zvk_common::webrtc::stack::..." targets named here, so
// their chatter stays out of the default log.
inline constexpr std::string_view kBuiltinFilterSpec =
    "debug,zvk_common::http::library=warn,zvk_common::tls::library=warn,"
    "zvk_common::webrtc::stack=warn,zvk_common::webrtc::stack::sctp=warn,"
    "zvk_common::webrtc::stack::ice=error,zvk_common::webrtc::stack::peer_connection=error";

const FilterSpec& builtin_filter_spec();

// The filter from PELMORA_LOG, or the built-in one.
FilterSpec filter_spec_from_environment();

}  // namespace zvk_common::log
