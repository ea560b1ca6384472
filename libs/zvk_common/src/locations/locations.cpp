/*
 * Builds configuration, log and socket paths from the home directory, an organisation id and an
 * application name. The id and the name live in process-wide guarded cells that are read again for
 * every path, so a changed cell shows in the next result and nothing has to be invalidated.
 * Configuration paths join home, the support folder and a bundle name made of both cells, then
 * swap the folder name for Preferences. Socket paths need no home directory.
 */
#include "libs/zvk_common/src/locations/locations.h"

#include <filesystem>

#include "libs/platform/posix/system.h"
#include "libs/zvk_common/src/base/utf8.h"

namespace zvk_common::config {

namespace {

constexpr const char* kPoisoned = "application name lock is poisoned";


// Joins `right` onto `left` in place; an absolute `right` replaces it.
void join_onto(std::string& left, std::string_view right) {
  if ((!right.empty() && right.front() == '/') || left.empty()) {
    left.assign(right);
    return;
  }
  if (left.back() != '/') left += '/';
  left += right;
}

// Puts ".toml" on a path whose last component (as std::filesystem::path::
// filename() has it on POSIX) names a file.
void add_toml_extension(std::string& path) {
  const auto slash = path.rfind('/');
  // "/a/" leaves an empty last component and an empty path has none, so both come back unchanged.
  // A failed directory lookup therefore stays empty and does not turn into ".toml".
  const std::string_view file = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  if (!file.empty() && file != "." && file != "..") path += ".toml";
}

void append_dashed(std::string& out, std::string_view part) {
  for (char c : part) out += c == ' ' ? '-' : c;
}

}  // namespace

RwGuarded<std::string>& app_name() {
  // The cell is allocated and never freed, so code running during static destruction can still
  // read the name.
  static auto& cell = *new RwGuarded<std::string>(kPoisoned, std::string(kDefaultAppName));
  return cell;
}

RwGuarded<std::string>& org_id() {
  static auto& cell = *new RwGuarded<std::string>("organisation id lock is poisoned", std::string(kDefaultOrgId));
  return cell;
}

std::string app_name_value() { return app_name().copy(); }
std::string org_id_value() { return org_id().copy(); }

// Paths are built in place: the configuration store asks for them on every
// read of a file.
std::string configuration_directory(std::string_view name) {
  auto home = platform::home_dir();
  // Home is checked before an absolute name, so even "/etc/x" gives an empty result when there is
  // no home.
  if (!home) return {};
  if (!name.empty() && name.front() == '/') return std::string(name);
  std::string bundle;
  for (auto* cell : {&org_id(), &app_name()}) {
    cell->read([&](const std::string& part) {
      if (part.empty()) return;
      if (!bundle.empty()) bundle += '.';
      append_dashed(bundle, part);
    });
  }
  constexpr std::string_view kSupport = "Library/Application Support";
  std::string path = std::move(*home);
  // sizeof counts the terminator, so 6 + 2 covers the five characters of ".toml", which
  // config_file_for_suffix() adds later, and up to three slashes.
  path.reserve(path.size() + kSupport.size() + bundle.size() + name.size() + sizeof ".toml" + 2);
  join_onto(path, kSupport);
  join_onto(path, bundle);
  if (is_valid_utf8(path)) {
    constexpr std::string_view from = "Application Support";
    constexpr std::string_view to = "Preferences";
    for (auto hit = path.find(from); hit != std::string::npos; hit = path.find(from, hit + to.size()))
      path.replace(hit, from.size(), to);
  }
  // With both cells empty the join has already left a trailing slash, and a second one must not
  // follow.
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string toml_file_name(std::string_view path) {
  std::string out(path);
  add_toml_extension(out);
  return out;
}

std::string config_file_for_suffix(std::string_view suffix) {
  std::string stem = app_name_value();
  stem += suffix;
  std::string path = configuration_directory(stem);
  add_toml_extension(path);
  return path;
}

std::string log_directory() {
  if (auto home = platform::home_dir()) {
    std::string dir = *home;
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir + "Library/Logs/" + app_name_value();
  }
  std::filesystem::path conf{configuration_directory("")};
  if (!conf.has_parent_path()) return {};
  auto parent = conf.parent_path();
  return parent.empty() ? std::string("log") : (parent / "log").string();
}

std::string ipc_parent_dir(std::uint32_t uid, std::string_view postfix) {
  std::string app = app_name_value();
  // The shared directory carries no user id, so processes of different users form the same path.
  if (postfix == "_service" || postfix.starts_with("_uinput_")) return "/tmp/" + app + "-service";
  return "/tmp/" + app + "-" + std::to_string(uid);
}

std::string ipc_socket_path(std::string_view postfix) {
  std::string path = ipc_parent_dir(platform::effective_uid(), postfix) + "/ipc" + std::string(postfix);
  if (!is_valid_utf8(path)) return {};
  return path;
}

}  // namespace zvk_common::config
