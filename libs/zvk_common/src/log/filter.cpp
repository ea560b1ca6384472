#include "libs/zvk_common/src/log/filter.h"
#include "libs/zvk_common/src/base/utf8.h"

#include <re2/re2.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>

namespace zvk_common::log {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

std::optional<Level> parse_level(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (auto [text, level] : names)
    if (name.size() == text.size() && ::strncasecmp(name.data(), text.data(), text.size()) == 0) return level;
  return std::nullopt;
}

bool covers(std::string_view module, std::string_view target) {
  if (!target.starts_with(module)) return false;
  return target.size() == module.size() || target.substr(module.size()).starts_with("::");
}


}  // namespace

// Syntax: items separated by ",", optionally followed by "/" and a message
// expression.
//   - An item is a level name (the default level) or "module=level". Level
//     names are off, error, warn, info, debug, trace, in any case. Items are
//     trimmed; empty items are ignored. Anything else is an invalid item, and
//     one invalid item makes the whole specification unusable (the caller then
//     falls back to the built-in one). A later item for the same module, or a
//     later default, replaces the earlier one.
//   - Without a default item, modules that no directive covers log errors only.
//   - A module covers its own path and the paths below it by whole "::"
//     segments ("a::b" covers "a::b::c", not "a::bc"); the longest covering
//     module wins.
//   - The text after "/" is an RE2 expression searched for in the message (not
//     matched whole); only records whose message contains a match are written.
//     A second "/" or an invalid expression makes the whole text malformed.
std::optional<FilterSpec> parse_filter_spec(std::string_view text) {
  FilterSpec spec;
  std::string_view items = text;
  auto slash = text.find('/');
  if (slash != std::string_view::npos) {
    std::string_view expression = text.substr(slash + 1);
    if (expression.find('/') != std::string_view::npos) return std::nullopt;
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<const RE2>(re2::StringPiece(expression.data(), expression.size()), options);
    if (!re->ok()) return std::nullopt;
    spec.message_filter_ = std::move(re);
    items = text.substr(0, slash);
  }
  while (true) {
    auto comma = items.find(',');
    std::string_view item = trim(items.substr(0, comma));
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(item);
        if (!level) return std::nullopt;
        spec.default_level_ = *level;
      } else {
        std::string_view module = trim(item.substr(0, eq));
        auto level = parse_level(trim(item.substr(eq + 1)));
        if (module.empty() || !level) return std::nullopt;
        auto same = std::find_if(spec.directives_.begin(), spec.directives_.end(),
                                 [&](const FilterSpec::Directive& d) { return d.module == module; });
        if (same != spec.directives_.end())
          same->level = *level;
        else
          spec.directives_.push_back({std::string(module), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    items.remove_prefix(comma + 1);
  }
  std::stable_sort(spec.directives_.begin(), spec.directives_.end(),
                   [](const FilterSpec::Directive& a, const FilterSpec::Directive& b) {
                     return a.module.size() > b.module.size();
                   });
  return spec;
}

Level FilterSpec::level_for(std::string_view target) const {
  for (const auto& d : directives_)
    if (covers(d.module, target)) return d.level;
  return default_level_;
}

bool FilterSpec::allows(Level level, std::string_view target, std::string_view message) const {
  if (level == Level::Off || static_cast<int>(level) > static_cast<int>(level_for(target))) return false;
  return !message_filter_ ||
         RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), *message_filter_);
}

Level FilterSpec::max_level() const {
  Level most = default_level_;
  for (const auto& d : directives_)
    if (static_cast<int>(d.level) > static_cast<int>(most)) most = d.level;
  return most;
}

const FilterSpec& builtin_filter_spec() {
  static const FilterSpec& spec = *new FilterSpec(*parse_filter_spec(kBuiltinFilterSpec));
  return spec;
}

FilterSpec filter_spec_from_environment() {
  const char* value = std::getenv("PELMORA_LOG");
  if (value && is_valid_utf8(value)) {
    if (auto spec = parse_filter_spec(value)) return *spec;
  }
  return builtin_filter_spec();
}

}  // namespace zvk_common::log
