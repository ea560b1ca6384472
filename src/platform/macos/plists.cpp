/*
 * Turns the carried launchd templates into finished property lists and puts them on disk. A write
 * run looks each template up in the embedded table, checks that it is UTF-8, replaces the
 * placeholder names with the configured application, organisation and bundle names, and hands the
 * result to an atomic file write. The names are read on each call, so a change to them must be
 * made before rendering. Errors travel back as results.
 */
#include "src/platform/macos/plists.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>
#include <vector>

#include "embedded_resources.h"
#include "libs/platform/apple/bundle.h"
#include "libs/platform/posix/atomic_file.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/base/utf8.h"

namespace vodozarezuv::platform::macos {

namespace {

constexpr const char* kLogTarget = "vodozarezuv::platform::macos";

struct EmbeddedFile {
  bool is_file;  // the table may hold directories; lookup only returns files
  std::string_view path;
  std::span<const unsigned char> bytes;
};

const std::array<EmbeddedFile, 5>& embedded_table() {
  static const std::array<EmbeddedFile, 5> table{{
      {true, "agent.plist", {embedded_files::agent_plist, embedded_files::agent_plist_size}},
      {true, "daemon.plist", {embedded_files::daemon_plist, embedded_files::daemon_plist_size}},
      {true, "install.scpt", {embedded_files::install_scpt, embedded_files::install_scpt_size}},
      {true, "uninstall.scpt", {embedded_files::uninstall_scpt, embedded_files::uninstall_scpt_size}},
      {true, "update.scpt", {embedded_files::update_scpt, embedded_files::update_scpt_size}},
  }};
  return table;
}

// The components of a relative or absolute path: repeated and trailing
// separators vanish, and so does "." anywhere but at the start.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  // The root counts as a component of its own, so "/agent.plist" does not equal "agent.plist".
  if (path.starts_with('/')) out.emplace_back("/");
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // For example "a/./b//" gives {a, b}, while "./a" gives {., a}. A ".." is kept as it stands
    // and not resolved.
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
    i = j + 1;
  }
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // find with an empty pattern matches at pos without advancing, which would make the loop below
  // endless.
  if (from.empty()) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    // Continues behind the match in the source text, so the replacement is not searched again in
    // this pass.
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}


bool is_cased_letter(char32_t cp, locale_t loc) {
  auto w = static_cast<wint_t>(cp);
  return std::iswalpha(w) && (towlower_l(w, loc) != w || towupper_l(w, loc) != w);
}

// Unicode lower-casing of a whole text: the per-character mappings, with the
// two context rules that matter for names (dotted capital I, final sigma).
std::string unicode_lowercase(std::string_view text) {
  // Made once and kept for the process. If the locale cannot be created, loc is null and non-ASCII
  // characters outside the two special cases below pass through unchanged.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::vector<char32_t> cps;
  for (std::size_t i = 0; i < text.size();) cps.push_back(zvk_common::decode_utf8(text, i));
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < cps.size(); ++k) {
    char32_t cp = cps[k];
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else if (cp == 0x130) {
      // U+0130 becomes two code points, "i" and the combining dot U+0307, which a one-to-one
      // mapping cannot give.
      out += "i\xCC\x87";
    } else if (cp == 0x3A3) {
      bool before = k > 0 && loc && is_cased_letter(cps[k - 1], loc);
      bool after = k + 1 < cps.size() && loc && is_cased_letter(cps[k + 1], loc);
      // Sigma takes its final form U+03C2 only with a cased letter directly before it and none
      // directly after; a lone sigma becomes U+03C3.
      zvk_common::append_utf8(out, before && !after ? 0x3C2 : 0x3C3);
    } else {
      zvk_common::append_utf8(out, loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp);
    }
  }
  return out;
}

zvk_common::Result<std::string> render_template(std::string_view name) {
  auto bytes = embedded_resource(name);
  if (!bytes) return zvk_common::fail(std::string(name) + " not found in embedded resources");
  if (!zvk_common::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))) return zvk_common::fail("Failed to read " + std::string(name));
  return correct_app_name(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace

std::string app_full_identifier() {
  return zvk_common::config::org_id_value() + "." + zvk_common::config::app_name_value();
}

std::optional<std::string> main_bundle_identifier() { return ::platform::apple::main_bundle_identifier(); }

std::optional<std::span<const unsigned char>> embedded_resource(std::string_view relative_path) {
  auto wanted = path_components(relative_path);
  for (const auto& entry : embedded_table()) {
    if (path_components(entry.path) == wanted) {
      if (!entry.is_file) return std::nullopt;
      return entry.bytes;
    }
  }
  return std::nullopt;
}

// The order of the passes matters. "Norvanta.app" goes first because the last pass would otherwise
// give the bundle path the application name, and both "com.vembrik" forms go before the bare names
// they contain. Matching is case-sensitive, which keeps the two spellings apart.
std::string correct_app_name(std::string_view text) {
  std::string app = zvk_common::config::app_name_value();
  std::string out = replace_all(std::string(text), "Norvanta.app", zvk_common::config::app_bundle_name() + ".app");
  out = replace_all(std::move(out), "com.vembrik.Norvanta", app_full_identifier());
  // Without a bundle identifier this pass is skipped and the next one rewrites only the last part,
  // so with the name "Acme" the text becomes "com.vembrik.acme".
  if (auto bundle_id = main_bundle_identifier()) out = replace_all(std::move(out), "com.vembrik.norvanta", *bundle_id);
  out = replace_all(std::move(out), "norvanta", unicode_lowercase(app));
  out = replace_all(std::move(out), "Norvanta", app);
  return out;
}

zvk_common::IoResult<void> write_file_atomically(const std::string& path, std::span<const unsigned char> bytes) {
  return write_file_atomically(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

zvk_common::IoResult<void> write_file_atomically(const std::string& path, std::string_view text) {
  ::platform::AtomicWriteOptions options;
  // The argument is ignored, so a further attempt would meet the same name; hence a single
  // attempt.
  options.temp_path = [&](std::uint64_t) { return path + ".tmp." + std::to_string(::getpid()); };
  options.max_attempts = 1;
  auto written = ::platform::write_file_atomically(path, text, 0644, options);
  if (written) return {};
  const auto& e = written.error();
  // A temporary of this process left by an earlier run goes, so the next run succeeds.
  if (e.step == ::platform::AtomicWriteStep::Open && e.err == EEXIST) ::unlink(e.temp_path.c_str());
  // A failure without an errno has no system code to translate, so it is reported as WriteZero
  // with the library's own text.
  if (e.err == 0) return std::unexpected(zvk_common::IoError{zvk_common::IoKind::WriteZero, e.text()});
  return std::unexpected(zvk_common::IoError::from_errno(e.err));
}

// Both templates render before the first write, so a bad template changes no file. The two writes
// are not one transaction: when the agent's fails, the new daemon list stays.
zvk_common::Result<void> write_launchd_plists_to(const std::string& daemon_dir, const std::string& agent_dir) {
  const std::string full = app_full_identifier();
  const std::string daemon_path = daemon_dir + full + "_service.plist";
  const std::string agent_path = agent_dir + full + "_server.plist";

  auto daemon = render_template("daemon.plist");
  if (!daemon) return std::unexpected(daemon.error());
  auto agent = render_template("agent.plist");
  if (!agent) return std::unexpected(agent.error());

  if (auto r = write_file_atomically(daemon_path, *daemon); !r) return zvk_common::fail(r.error().text());
  if (auto r = write_file_atomically(agent_path, *agent); !r) return zvk_common::fail(r.error().text());
  LOG_INFO(kLogTarget, "[write-plists] Wrote daemon and agent plists");
  return {};
}

zvk_common::Result<void> write_launchd_plists() {
  return write_launchd_plists_to("/Library/LaunchDaemons/", "/Library/LaunchAgents/");
}

}  // namespace vodozarezuv::platform::macos
