#include "libs/zvk_common/src/locations/locations.h"

#include <filesystem>

#include "libs/platform/posix/system.h"
#include "libs/zvk_common/src/base/utf8.h"

namespace zvk_common::config {

namespace {

constexpr const char* kPoisoned = "application name lock is poisoned";


std::string join(std::string left, std::string_view right) {
  if (!right.empty() && right.front() == '/') return std::string(right);
  if (left.empty()) return std::string(right);
  if (left.back() != '/') left += '/';
  left += right;
  return left;
}

std::string blanks_to_dashes(std::string s) {
  for (auto& c : s)
    if (c == ' ') c = '-';
  return s;
}

}  // namespace

RwGuarded<std::string>& app_name() {
  static auto& cell = *new RwGuarded<std::string>(kPoisoned, std::string(kDefaultAppName));
  return cell;
}

RwGuarded<std::string>& org_id() {
  static auto& cell = *new RwGuarded<std::string>("organisation id lock is poisoned", std::string(kDefaultOrgId));
  return cell;
}

std::string app_name_value() { return app_name().copy(); }
std::string org_id_value() { return org_id().copy(); }

std::string configuration_directory(std::string_view name) {
  std::string org = org_id_value();
  std::string app = app_name_value();
  auto home = platform::home_dir();
  if (!home) return {};
  std::string bundle;
  for (const std::string& part : {blanks_to_dashes(org), blanks_to_dashes(app)}) {
    if (part.empty()) continue;
    if (!bundle.empty()) bundle += '.';
    bundle += part;
  }
  std::string path = join(join(*home, "Library/Application Support"), bundle);
  if (is_valid_utf8(path)) {
    constexpr std::string_view from = "Application Support";
    constexpr std::string_view to = "Preferences";
    std::string replaced;
    std::size_t pos = 0;
    while (true) {
      auto hit = path.find(from, pos);
      if (hit == std::string::npos) break;
      replaced.append(path, pos, hit - pos);
      replaced += to;
      pos = hit + from.size();
    }
    replaced.append(path, pos);
    path = std::move(replaced);
  }
  if (!name.empty() && name.front() == '/') return std::string(name);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string toml_file_name(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  auto file = p.filename().string();
  if (path.empty() || file.empty() || file == "." || file == "..") return std::string(path);
  return std::string(path) + ".toml";
}

std::string config_file_for_suffix(std::string_view suffix) {
  std::string stem = app_name_value() + std::string(suffix);
  return toml_file_name(configuration_directory(stem));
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
  if (postfix == "_service" || postfix.starts_with("_uinput_")) return "/tmp/" + app + "-service";
  return "/tmp/" + app + "-" + std::to_string(uid);
}

std::string ipc_socket_path(std::string_view postfix) {
  std::string path = ipc_parent_dir(platform::effective_uid(), postfix) + "/ipc" + std::string(postfix);
  if (!is_valid_utf8(path)) return {};
  return path;
}

}  // namespace zvk_common::config
