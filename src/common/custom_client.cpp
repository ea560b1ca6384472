/*
 * Turns the signed settings text into entries of the in-memory configuration maps. The loader
 * finds and trims the text, the apply step decodes it, verifies the signature and parses the JSON,
 * and the sorter then places each string setting. Nothing is written until all the checks have
 * passed, so a rejected text leaves the configuration as it was. A failed check logs one error and
 * returns.
 */
#include "src/common/custom_client.h"

#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "libs/platform/posix/proc.h"
#include "libs/platform/posix/system.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/config/store.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/password_security/secrets.h"

namespace vodozarezuv::common {

namespace cfg = zvk_common::config;

namespace {

constexpr const char* kTarget = "vodozarezuv::common";

// Unicode White_Space characters other than ASCII, as UTF-8.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// The range from tab to carriage return, 9 to 13, also takes in line feed, vertical tab and form
// feed.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// If two table keys had the same dashed form, emplace would keep the first one.
template <std::size_t N>
std::map<std::string, std::string, std::less<>> lookup_of(const std::array<std::string_view, N>& table) {
  std::map<std::string, std::string, std::less<>> out;
  for (auto key : table) {
    std::string dashed(key);
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    out.emplace(std::move(dashed), std::string(key));
  }
  return out;
}

}  // namespace

// Each pass takes one character off, first at the front and then at the back, until a pass finds
// none. The result is a view into the argument and must not outlive that text.
std::string_view trim_unicode_whitespace(std::string_view s) {
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    if (ascii_space(s.front())) {
      s.remove_prefix(1);
      changed = true;
      continue;
    }
    for (auto w : kWideSpaces)
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        changed = true;
        break;
      }
  }
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    if (ascii_space(s.back())) {
      s.remove_suffix(1);
      changed = true;
      continue;
    }
    // Each entry begins with a UTF-8 lead byte, so in valid UTF-8 a match at the end is a whole
    // character, never the tail of a longer one.
    for (auto w : kWideSpaces)
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        changed = true;
        break;
      }
  }
  return s;
}

CustomKeyLookups build_custom_key_lookups() {
  return CustomKeyLookups{lookup_of(cfg::DISPLAY_SETTING_KEYS), lookup_of(cfg::LOCAL_SETTING_KEYS),
                          lookup_of(cfg::SERVER_SETTING_KEYS), lookup_of(cfg::BUILTIN_SETTING_KEYS)};
}

// The flag chooses three of the target maps, but there is only one built-in map, which both kinds
// of settings write to.
void sort_custom_settings_into_tables(const nlohmann::json& value, bool override, const CustomKeyLookups& lookups) {
  auto& display_cell = override ? cfg::OVERRIDE_DISPLAY_MAP() : cfg::DEFAULT_DISPLAY_MAP();
  auto& local_cell = override ? cfg::OVERRIDE_LOCAL_MAP() : cfg::DEFAULT_LOCAL_MAP();
  auto& option_cell = override ? cfg::OVERRIDE_OPTION_MAP() : cfg::DEFAULT_OPTION_MAP();
  // The nesting gives the loop access to all four maps at once, in the same order for either flag.
  display_cell.write([&](cfg::StringMap& display) {
    local_cell.write([&](cfg::StringMap& local) {
      option_cell.write([&](cfg::StringMap& option) {
        cfg::BUILTIN_OPTION_MAP().write([&](cfg::StringMap& builtin) {
          // A section that is not an object is ignored without a log line, as are members that are
          // not strings.
          if (!value.is_object()) return;
          // nlohmann keeps object members in ascending byte order of their names.
          for (const auto& [name, member] : value.items()) {
            if (!member.is_string()) continue;
            const std::string& text = member.get_ref<const std::string&>();
            std::pair<const std::map<std::string, std::string, std::less<>>*, cfg::StringMap*> families[] = {
                {&lookups.display, &display}, {&lookups.local, &local}, {&lookups.server, &option},
                {&lookups.builtin, &builtin}};
            bool placed = false;
            // The first family that knows the name takes it, so a key listed in two tables goes
            // only to the earlier one.
            for (auto& [lookup, map] : families) {
              // The name is looked up as written and the lookups hold only dashed names: view-only
              // finds view_only, but view_only itself finds nothing and goes on to the fallback
              // below.
              if (auto it = lookup->find(name); it != lookup->end()) {
                (*map)[it->second] = text;
                placed = true;
                break;
              }
            }
            if (placed) continue;
            // An unknown name goes into all four maps in both spellings: free_key-x is stored as
            // free-key-x and free_key_x. Assignment overwrites, so of two names with the same
            // spellings the later one wins.
            std::string dashed = name;
            std::replace(dashed.begin(), dashed.end(), '_', '-');
            std::string underscored = dashed;
            std::replace(underscored.begin(), underscored.end(), '-', '_');
            for (auto* map : {&display, &local, &option, &builtin}) {
              (*map)[underscored] = text;
              (*map)[dashed] = text;
            }
          }
        });
      });
    });
  });
}

void apply_custom_client_config(std::string_view text) {
  apply_custom_client_config(text, build_settings::kCustomClientPublicKey);
}

void apply_custom_client_config(std::string_view text, std::string_view public_key_base64) {
  auto data = zvk_common::password_security::base64_decode(text);
  if (!data) {
    LOG_ERROR(kTarget, "Failed to decode custom client config");
    return;
  }
  auto key = zvk_common::password_security::base64_decode(public_key_base64);
  // The verifier takes the key without a length and reads a fixed number of bytes, so the size
  // must be checked first.
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) {
    LOG_ERROR(kTarget, "Failed to parse public key of custom client");
    return;
  }
  // The message is shorter than the signed data by the signature, so a buffer of the input's size
  // is large enough.
  std::vector<unsigned char> message(data->size());
  unsigned long long message_len = 0;
  // The length is tested first, so data shorter than a signature never reaches the verifier.
  if (data->size() < crypto_sign_BYTES ||
      crypto_sign_open(message.data(), &message_len, data->data(), data->size(), key->data()) != 0) {
    LOG_ERROR(kTarget, "Failed to dec custom client config");
    return;
  }
  // Only the verified length is parsed, since the buffer is longer than that. With exceptions off,
  // malformed JSON or trailing text gives a discarded value instead of a throw.
  auto json = nlohmann::json::parse(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(message_len),
                                    nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) {
    LOG_ERROR(kTarget, "Failed to parse custom client config");
    return;
  }

  // An empty name is still a string and is stored. The member is erased in either case, which
  // keeps it out of the top-level loop at the end.
  if (auto it = json.find("app-name"); it != json.end()) {
    if (it->is_string()) {
      std::string name = it->get<std::string>();
      cfg::app_name().write([&](std::string& cell) { cell = std::move(name); });
    }
    json.erase(it);
  }
  const CustomKeyLookups lookups = build_custom_key_lookups();
  if (auto it = json.find("default-settings"); it != json.end()) {
    sort_custom_settings_into_tables(*it, false, lookups);
    json.erase(it);
  }
  // Must follow the defaults: both sections share the built-in map, and the later write is the one
  // that stays.
  if (auto it = json.find("override-settings"); it != json.end()) {
    sort_custom_settings_into_tables(*it, true, lookups);
    json.erase(it);
  }
  // What is left are the top-level entries; numbers, booleans and nested objects are skipped.
  for (const auto& [name, member] : json.items()) {
    if (!member.is_string()) continue;
    cfg::CUSTOM_TOP_LEVEL_MAP().write(
        [&](cfg::StringMap& m) { m.insert_or_assign(name, member.get<std::string>()); });
  }
}

void load_custom_client_config() {
  auto raw = platform::current_executable_path();
  if (!raw) return;
  auto exe = platform::canonical_path(*raw);
  if (!exe) return;
  std::filesystem::path parent = std::filesystem::path(*exe).parent_path();
  if (parent.empty()) return;
  const std::string path = (parent / "../Resources" / "custom.txt").string();
  struct stat st{};
  // A missing file, or a path that is not a regular file, ends here silently. stat follows links,
  // so a link to a regular file is accepted.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto text = cfg::read_record_text(path);  // whole file, UTF-8 checked
  if (!text) {
    LOG_ERROR(kTarget, "Failed to read custom client config");
    return;
  }
  // A line break at the end of the file would otherwise make the Base64 decoding fail.
  apply_custom_client_config(trim_unicode_whitespace(*text));
}

}  // namespace vodozarezuv::common
