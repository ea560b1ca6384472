/*
 * Builds the text of an install script by filling named tokens in a fixed template. Each value
 * passes a check of its own first, and the first one that fails ends the call with an error, so a
 * caller gets either a complete script or none. Only then does one pass copy the template and put
 * the values in place of the @NAME@ tokens. The small checks keep no state and can be used alone.
 */
#include "src/platform/macos/verified_dmg/install_script.h"

#include <array>
#include <utility>

#include "install_update_template.h"
#include "src/platform/macos/verified_dmg/verified_dmg.h"

namespace vodozarezuv::platform::macos {

namespace {

// Spaces, quotes, "$", ";", line breaks and "@" are all outside this set, so text made of it reads
// as one plain word in a shell.
bool plain_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == '-';
}

// A label: letters, digits, ".", "_", "-", never starting with "-".
bool is_plain_label(std::string_view s) {
  // A leading "-" could be taken for an option by a command that gets the label.
  if (s.empty() || s.front() == '-') return false;
  for (char c : s)
    if (c == '/' || !plain_char(c)) return false;
  return true;
}

// A count of rounds: decimal digits, not zero.
bool is_round_count(std::string_view s) {
  // At most 6 digits: "010" passes, "000" and "1000000" do not.
  if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return s.find_first_not_of('0') != std::string_view::npos;
}

// A duration for sleep: digits with at most one decimal point between them.
bool is_seconds(std::string_view s) {
  auto dot = s.find('.');
  auto whole = s.substr(0, dot);
  // Without a point the part counts as "0", so "2" passes like "0.5"; ".5", "1." and "1.2.3" fail,
  // as one side is empty or holds a second point.
  auto part = dot == std::string_view::npos ? std::string_view("0") : s.substr(dot + 1);
  auto digits = [](std::string_view d) {
    return !d.empty() && d.size() <= 6 && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return digits(whole) && digits(part);
}

constexpr std::string_view kStagingPrefix = "/tmp/.norvantaupdate-root-";

}  // namespace

std::string_view install_script_template() { return generated::kInstallUpdateTemplate; }

bool is_plain_path(std::string_view path) {
  if (path.size() < 2 || path.front() != '/') return false;
  for (char c : path)
    if (!plain_char(c)) return false;
  return true;
}

// Numbers parted by single spaces, such as "501 502". An empty list, a space at either end or two
// in a row is refused: a space is accepted only straight after a digit, and the text must end
// inside a number.
bool is_plain_uid_list(std::string_view uids) {
  bool in_number = false;
  for (char c : uids) {
    if (c >= '0' && c <= '9') {
      in_number = true;
    } else if (c == ' ' && in_number) {
      in_number = false;
    } else {
      return false;
    }
  }
  return in_number;
}

// The path must be root, the prefix and exactly six ASCII letters or digits, for example
// "/tmp/.norvantaupdate-root-aB3x9Z" with an empty root; a subdirectory is refused, as its length
// or its "/" breaks the rule.
bool is_staging_dir(std::string_view path, std::string_view root) {
  if (!path.starts_with(root)) return false;
  path.remove_prefix(root.size());
  if (!path.starts_with(kStagingPrefix) || path.size() != kStagingPrefix.size() + 6) return false;
  for (char c : path.substr(kStagingPrefix.size()))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

zvk_common::Result<std::string> render_install_script(const InstallScriptValues& v) {
  auto refuse = [](std::string_view name, const std::string& value) {
    return zvk_common::fail("[root-update] refusing unsafe install script value " + std::string(name) + ": " + value);
  };
  // ROOT may be empty, unlike the other path values; it is checked before STAGING, whose check
  // strips it.
  if (!v.root.empty() && !is_plain_path(v.root)) return refuse("ROOT", v.root);
  if (!verified_dmg::validate_app_name(v.app_name)) return refuse("APP_NAME", v.app_name);
  if (!verified_dmg::validate_app_name(v.bundle_name)) return refuse("BUNDLE_NAME", v.bundle_name);
  if (!is_plain_label(v.agent_label)) return refuse("AGENT_LABEL", v.agent_label);
  if (!is_plain_label(v.daemon_label)) return refuse("DAEMON_LABEL", v.daemon_label);
  if (!is_plain_uid_list(v.uids)) return refuse("UIDS", v.uids);
  if (!is_plain_path(v.staging) || !is_staging_dir(v.staging, v.root)) return refuse("STAGING", v.staging);
  const std::array<std::pair<std::string_view, const std::string*>, 6> paths{{
      {"AGENT_PLIST", &v.agent_plist},
      {"DAEMON_PLIST", &v.daemon_plist},
      {"APP_PATH", &v.app_path},
      {"DAEMON_BAK", &v.daemon_bak},
      {"AGENT_BAK", &v.agent_bak},
      {"STAGED_APP", &v.staged_app},
  }};
  for (const auto& [name, value] : paths)
    if (!is_plain_path(*value)) return refuse(name, *value);
  if (!is_round_count(v.waits.check_rounds)) return refuse("CHECK_ROUNDS", v.waits.check_rounds);
  if (!is_round_count(v.waits.writer_rounds)) return refuse("WRITER_ROUNDS", v.waits.writer_rounds);
  if (!is_seconds(v.waits.settle_seconds)) return refuse("SETTLE_SECONDS", v.waits.settle_seconds);
  if (!is_seconds(v.waits.round_seconds)) return refuse("ROUND_SECONDS", v.waits.round_seconds);

  const std::array<std::pair<std::string_view, const std::string*>, 17> tokens{{
      {"AGENT_PLIST", &v.agent_plist},
      {"UIDS", &v.uids},
      {"AGENT_LABEL", &v.agent_label},
      {"APP_NAME", &v.app_name},
      {"BUNDLE_NAME", &v.bundle_name},
      {"DAEMON_LABEL", &v.daemon_label},
      {"DAEMON_PLIST", &v.daemon_plist},
      {"STAGING", &v.staging},
      {"APP_PATH", &v.app_path},
      {"DAEMON_BAK", &v.daemon_bak},
      {"AGENT_BAK", &v.agent_bak},
      {"STAGED_APP", &v.staged_app},
      {"ROOT", &v.root},
      {"CHECK_ROUNDS", &v.waits.check_rounds},
      {"SETTLE_SECONDS", &v.waits.settle_seconds},
      {"ROUND_SECONDS", &v.waits.round_seconds},
      {"WRITER_ROUNDS", &v.waits.writer_rounds},
  }};
  // One pass over the template, so an inserted value is never scanned again.
  std::string_view tmpl = install_script_template();
  std::string out;
  out.reserve(tmpl.size() + 4096);
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    std::size_t at = tmpl.find('@', pos);
    if (at == std::string_view::npos) {
      out.append(tmpl.substr(pos));
      break;
    }
    out.append(tmpl.substr(pos, at - pos));
    std::size_t end = tmpl.find('@', at + 1);
    const std::string* value = nullptr;
    if (end != std::string_view::npos) {
      std::string_view name = tmpl.substr(at + 1, end - at - 1);
      for (const auto& [token, v2] : tokens)
        if (token == name) value = v2;
    }
    if (value) {
      out.append(*value);
      pos = end + 1;
    } else {
      // Unknown name or no closing "@": only this one "@" is copied, and the search goes on right
      // behind it, because the next "@" may open a real token. With ROOT "/x", "a@b@ROOT@" gives
      // "a@b/x".
      out.push_back('@');
      pos = at + 1;
    }
  }
  return out;
}

}  // namespace vodozarezuv::platform::macos
