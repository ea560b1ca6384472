/*
 * Follows signed settings from the signature check to the maps they end up in. Tests sign their
 * own JSON with a fresh key pair and pass the matching public key, or leave the key out to
 * exercise the built-in one. The application name and the maps are state of the whole process, so
 * a check for empty maps holds only when nothing is left over from earlier calls. Rejected input
 * is judged by its log line and by that state staying untouched.
 */
#include "src/common/custom_client.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>

#include "libs/platform/posix/proc.h"
#include "libs/platform/posix/system.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/password_security/secrets.h"

namespace vodozarezuv::common {
namespace {

namespace cfg = zvk_common::config;
using zvk_common::password_security::base64_encode;

// A key pair of the test's own; the shipped key's secret half is not here.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // The pair is random, so two signers in one test have different keys, as the bad signature case
  // needs.
  Signer() { crypto_sign_keypair(pk, sk); }
  // The 32 is the size of the public key array above.
  std::string public_b64() const { return base64_encode(std::string_view(reinterpret_cast<const char*>(pk), 32)); }
  // crypto_sign puts the signature in front of the message, so the buffer needs room for both; the
  // Base64 covers the two together.
  std::string sign(std::string_view message) const {
    std::string out(message.size() + crypto_sign_BYTES, '\0');
    unsigned long long len = 0;
    crypto_sign(reinterpret_cast<unsigned char*>(out.data()), &len,
                reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    return base64_encode(out);
  }
};

// Takes a snapshot that is compared as a whole, so an unexpected extra key fails a test as well.
cfg::StringMap map(cfg::OptionMap& m) { return m.copy(); }

// Covers the seven maps the sorter can write and the top-level map. The application name is kept
// elsewhere and needs a check of its own.
bool all_maps_empty() {
  for (auto* m : {&cfg::DEFAULT_OPTION_MAP(), &cfg::OVERRIDE_OPTION_MAP(), &cfg::DEFAULT_DISPLAY_MAP(),
                  &cfg::OVERRIDE_DISPLAY_MAP(), &cfg::DEFAULT_LOCAL_MAP(), &cfg::OVERRIDE_LOCAL_MAP(),
                  &cfg::BUILTIN_OPTION_MAP(), &cfg::CUSTOM_TOP_LEVEL_MAP()})
    if (!m->copy().empty()) return false;
  return true;
}

// Paths asked for after the call carry the new name: the configuration file, the log directory and
// the socket. The bundle name is the exception and stays as built.
TEST(CustomClient, SignedAppNameMovesEveryPath) {
  zvk_testing::TempHome home;
  Signer s;
  apply_custom_client_config(s.sign(R"({"app-name":"Acme"})"), s.public_b64());
  EXPECT_EQ(cfg::app_name_value(), "Acme");
  EXPECT_EQ(cfg::config_file_for_suffix("2"), home.path() + "/Library/Preferences/net.pelmora.app.Acme/Acme2.toml");
  EXPECT_EQ(cfg::log_directory(), home.path() + "/Library/Logs/Acme");
  EXPECT_EQ(cfg::ipc_socket_path("_service"), "/tmp/Acme-service/ipc_service");
  EXPECT_EQ(cfg::app_bundle_name(), "Pelmora");
}

TEST(CustomClient, RejectedFilesChangeNothing) {
  Signer s, other;
  const std::string good = s.sign(R"({"app-name":"Acme","default-settings":{"api-server":"x"}})");
  // One rejected input with the single message it must log. The 63 bytes are one short of a
  // signature, and AAAA decodes to 3 bytes instead of 32. The last two texts are correctly signed,
  // so they pass the signature check and fail only at the JSON step.
  struct Case {
    const char* name;
    std::string text;
    std::string key;
    const char* message;
  } cases[] = {
      {"bad signature", other.sign(R"({"app-name":"Acme"})"), s.public_b64(), "Failed to dec custom client config"},
      {"tampered", [&] {
         std::string t = good;
         // Swaps one character for another from the Base64 alphabet, so the text still decodes and
         // the failure comes from the signature. Choosing B where an A stood makes sure that
         // something changes.
         t[t.size() / 2] = t[t.size() / 2] == 'A' ? 'B' : 'A';
         return t;
       }(), s.public_b64(), "Failed to dec custom client config"},
      {"bad Base64", good + "!", s.public_b64(), "Failed to decode custom client config"},
      {"line break inside", good.substr(0, 20) + "\n" + good.substr(20), s.public_b64(),
       "Failed to decode custom client config"},
      {"short data", base64_encode(std::string(63, 'x')), s.public_b64(), "Failed to dec custom client config"},
      {"bad key", good, "AAAA", "Failed to parse public key of custom client"},
      {"array message", s.sign(R"([{"app-name":"Acme"}])"), s.public_b64(), "Failed to parse custom client config"},
      {"trailing text", s.sign(R"({"app-name":"Acme"} x)"), s.public_b64(), "Failed to parse custom client config"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the count of 1 free of earlier lines.
    zvk_common::log::Capture cap;
    apply_custom_client_config(c.text, c.key);
    EXPECT_EQ(cap.count(c.message), 1u) << c.name;
    for (const auto& r : cap.records()) {
      EXPECT_EQ(r.target, "vodozarezuv::common") << c.name;
      EXPECT_EQ(r.level, zvk_common::log::Level::Error) << c.name;
    }
    EXPECT_EQ(cfg::app_name_value(), "Pelmora") << c.name;
    // Checked inside the loop, so a partly applied text is reported under the case that caused it.
    EXPECT_TRUE(all_maps_empty()) << c.name;
  }
}

TEST(CustomClient, BuiltInKeyIsUsable) {
  // The shipped key decodes to 32 bytes, so a foreign signature fails at the
  // signature check, not at the key.
  Signer s;
  zvk_common::log::Capture cap;
  // Without a key argument the text is checked against the built-in key.
  apply_custom_client_config(s.sign(R"({"app-name":"Acme"})"));
  EXPECT_TRUE(cap.contains("Failed to dec custom client config"));
  EXPECT_EQ(cfg::app_name_value(), "Pelmora");
}

TEST(CustomClient, SettingsAreSortedIntoFamilies) {
  Signer s;
  // Mixes keys the tables know, names they do not, and values that are not strings. The number,
  // the boolean and the nested object must not show up in the maps compared below.
  apply_custom_client_config(s.sign(R"({
    "default-settings": {
      "view-only": "1", "view_only": "2", "touch-mode": "t", "theme": "dark",
      "api-server": "http://a", "allow-hostname-as-id": "N", "free_key-x": "f",
      "num": 3, "flag": true
    },
    "override-settings": {"custom-rendezvous-server": "rs", "allow-hostname-as-id": "Y"},
    "password": "pw", "salt": "sa", "nested": {"a": "b"}, "app-name": 5
  })"),
                             s.public_b64());
  // The numeric application name is ignored and the current one stays.
  EXPECT_EQ(cfg::app_name_value(), "Pelmora");
  // "view-only" names the display key view_only; "view_only" as written
  // names no key and goes under both spellings into every family, and it
  // comes later in byte order, so its value stays.
  EXPECT_EQ(map(cfg::DEFAULT_DISPLAY_MAP()), (cfg::StringMap{{"view_only", "2"}, {"view-only", "2"}, {"touch-mode", "t"},
                                                              {"free_key_x", "f"}, {"free-key-x", "f"}}));
  EXPECT_EQ(map(cfg::DEFAULT_LOCAL_MAP()),
            (cfg::StringMap{{"theme", "dark"}, {"view_only", "2"}, {"view-only", "2"}, {"free_key_x", "f"},
                            {"free-key-x", "f"}}));
  EXPECT_EQ(map(cfg::DEFAULT_OPTION_MAP()), (cfg::StringMap{{"api-server", "http://a"}, {"view_only", "2"},
                                                             {"view-only", "2"}, {"free_key_x", "f"},
                                                             {"free-key-x", "f"}}));
  // The other override, allow-hostname-as-id, is missing here because it belongs to the built-in
  // family.
  EXPECT_EQ(map(cfg::OVERRIDE_OPTION_MAP()), (cfg::StringMap{{"custom-rendezvous-server", "rs"}}));
  EXPECT_TRUE(map(cfg::OVERRIDE_DISPLAY_MAP()).empty());
  // The defaults wrote N to this same map first, and the overrides, applied second, replaced it
  // with Y.
  EXPECT_EQ(map(cfg::BUILTIN_OPTION_MAP()).at("allow-hostname-as-id"), "Y");
  EXPECT_EQ(map(cfg::CUSTOM_TOP_LEVEL_MAP()), (cfg::StringMap{{"password", "pw"}, {"salt", "sa"}}));

  zvk_testing::TempHome home;
  cfg::write_option("custom-rendezvous-server", "mine");
  // The override wins over the written option: mine was stored, but reading gives rs.
  EXPECT_EQ(cfg::read_option("custom-rendezvous-server"), "rs");
}

// The dashed name on its own gives one entry, under the spelling of the table, and no copies in
// the other families.
TEST(CustomClient, DashedDisplayKeyGoesToTheDisplayMapOnly) {
  Signer s;
  apply_custom_client_config(s.sign(R"({"default-settings":{"view-only":"1"}})"), s.public_b64());
  EXPECT_EQ(map(cfg::DEFAULT_DISPLAY_MAP()), (cfg::StringMap{{"view_only", "1"}}));
  // Emptying the one map that should have an entry lets a single check cover all the others.
  cfg::DEFAULT_DISPLAY_MAP().write([](cfg::StringMap& m) { m.clear(); });
  EXPECT_TRUE(all_maps_empty());
}

// An empty name is applied as it stands. The two sections are not objects and are ignored; the
// string one would land in the top-level map if it were not erased before that loop.
TEST(CustomClient, EmptyAppNameAndNonObjectSettings) {
  Signer s;
  apply_custom_client_config(s.sign(R"({"app-name":"","default-settings":"x","override-settings":[1]})"),
                             s.public_b64());
  EXPECT_EQ(cfg::app_name_value(), "");
  EXPECT_TRUE(all_maps_empty());
}

TEST(CustomClient, TrimsUnicodeWhiteSpace) {
  // ASCII and wide spaces are mixed at both ends. The literal is split before abc because those
  // letters are hex digits and would extend the escape.
  EXPECT_EQ(trim_unicode_whitespace(" \t\r\n\xC2\xA0" "abc\xE2\x80\xA8\n"), "abc");
  EXPECT_EQ(trim_unicode_whitespace("a b"), "a b");
  // Text made up only of white space ends as an empty view.
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80"), "");
}

// The file beside the running executable: this test binary's
// ../Resources/custom.txt.
TEST(CustomClient, LoadsTheFileBesideTheExecutable) {
  auto exe = platform::current_executable_path();
  ASSERT_TRUE(exe);
  const auto resources = std::filesystem::path(*exe).parent_path() / "../Resources";
  const auto file = resources / "custom.txt";
  // Stops if the file already exists, because the test overwrites it and the cleanup removes the
  // whole directory.
  ASSERT_FALSE(std::filesystem::exists(file)) << "stray " << file;

  {
    zvk_common::log::Capture cap;
    load_custom_client_config();  // no file: silent
    EXPECT_TRUE(cap.records().empty());
  }
  std::filesystem::create_directories(resources);
  struct Cleanup {
    std::filesystem::path p;
    // Being in a destructor, the removal also runs when the test body is left early.
    ~Cleanup() { std::filesystem::remove_all(p); }
  } cleanup{resources};

  Signer s;
  // Signed with a key that is not the built-in one; a line break at the end is ignored.
  zvk_testing::write_file(file.string(), s.sign(R"({"app-name":"Acme"})") + "\n");
  zvk_common::log::Capture cap;
  load_custom_client_config();
  // An error from the signature check, not from decoding, shows that the file was found and its
  // final line break trimmed.
  EXPECT_TRUE(cap.contains("Failed to dec custom client config"));
  // The byte FF never occurs in UTF-8, so reading fails before any decoding is tried.
  zvk_testing::write_file(file.string(), "\xff\xfe");
  load_custom_client_config();
  EXPECT_TRUE(cap.contains("Failed to read custom client config"));
  EXPECT_EQ(cfg::app_name_value(), "Pelmora");
}

}  // namespace
}  // namespace vodozarezuv::common
