/*
 * Turns option maps and the TOML text of the configuration files into the values the
 * authentication scope is built from. The TOML readers share one parsing step that turns
 * exceptions into error text, then pick out their own keys and check that each value is a string.
 * Option layers are merged by copying them over each other in order of rising precedence. Password
 * records wipe their strings when destroyed.
 */
#include "src/trusted_devices/config.h"

#include <sodium.h>
#include <toml++/toml.h>

#include <chrono>

#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/log/throttle.h"

namespace vodozarezuv::trusted_devices {

namespace cfg = zvk_common::config;
namespace zlog = zvk_common::log;

// Compares the exact text, so " 7" or "007" counts as invalid and gives 90 rather than 7.
std::uint32_t trusted_device_expiration_days(const StringMap& options) {
  auto it = options.find("trusted-device-expiration-days");
  if (it == options.end() || it->second.empty()) return kDefaultExpirationDays;
  const std::string& v = it->second;
  if (v == "0") return 0;
  if (v == "1") return 1;
  if (v == "7") return 7;
  if (v == "30") return 30;
  if (v == "90") return 90;
  // One throttle serves all callers in the process, so a bad setting that is read on every request
  // does not flood the log.
  static zlog::LogThrottle site{std::chrono::seconds(30)};
  if (auto [emit, count] = site.tick(); emit)
    LOG_WARN("vodozarezuv::trusted_devices::policy", "{}",
             zlog::with_count(fmt::format("Invalid trusted-device expiration period; using the default of {} days",
                                          kDefaultExpirationDays),
                              count));
  return kDefaultExpirationDays;
}

void extend_option_map(StringMap& target, const StringMap& source) {
  for (const auto& [k, v] : source) target.insert_or_assign(k, v);
}

// Precedence rests on the order of these steps alone, because each merge replaces equal keys.
StringMap overlay_option_map(StringMap options) {
  StringMap out = cfg::DEFAULT_OPTION_MAP().copy();
  extend_option_map(out, options);
  extend_option_map(out, cfg::OVERRIDE_OPTION_MAP().copy());
  return out;
}

// sodium_memzero is used because a plain memset on memory about to be freed may be optimised away.
PasswordRecord::~PasswordRecord() {
  sodium_memzero(password.data(), password.size());
  sodium_memzero(salt.data(), salt.size());
}

namespace {

// toml::parse reports malformed text by throwing; callers get the position and description as a
// string instead.
std::expected<toml::table, std::string> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& src = e.source();
    return std::unexpected(
        fmt::format("TOML parse error at line {}, column {}: {}", src.begin.line, src.begin.column, e.description()));
  }
}

// An optional text member: absent gives "", any other kind is an error.
std::expected<std::string, std::string> text_member(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n) return std::string();
  // value_exact does not convert, so password = 1 is an error and not the text "1".
  if (auto s = n->value_exact<std::string>()) return *s;
  return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
}

}  // namespace

std::expected<PasswordRecord, std::string> read_password_record(std::string_view toml_text) {
  auto doc = parse_toml(toml_text);
  if (!doc) return std::unexpected(doc.error());
  auto password = text_member(*doc, "password");
  if (!password) return std::unexpected(password.error());
  auto salt = text_member(*doc, "salt");
  if (!salt) {
    // The password is still a plain string here, not yet part of a PasswordRecord whose destructor
    // would wipe it, so this early return has to do so itself.
    sodium_memzero(password->data(), password->size());
    return std::unexpected(salt.error());
  }
  return PasswordRecord{std::move(*password), std::move(*salt)};
}

PasswordRecord read_password_record(const cfg::Config& config) { return {config.password, config.salt}; }

// A document without an options table gives an empty map, while a single entry that is not a
// string fails the whole read and yields no partial map.
std::expected<StringMap, std::string> read_options_record(std::string_view toml_text) {
  auto doc = parse_toml(toml_text);
  if (!doc) return std::unexpected(doc.error());
  StringMap out;
  const toml::node* n = doc->get("options");
  if (!n) return out;
  const toml::table* t = n->as_table();
  if (!t) return std::unexpected(std::string("invalid type for `options`: expected a table"));
  for (const auto& [k, v] : *t) {
    auto s = v.value_exact<std::string>();
    if (!s) return std::unexpected(fmt::format("invalid type for `options.{}`: expected a string", k.str()));
    // The key is copied because k belongs to the parsed document, which ends with this function.
    // TOML forbids repeated keys, so emplace meets no duplicate.
    out.emplace(std::string(k.str()), std::move(*s));
  }
  return out;
}

}  // namespace vodozarezuv::trusted_devices
