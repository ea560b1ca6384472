#include "src/updater/release/address.h"

#include <gtest/gtest.h>

namespace vodozarezuv::updater::release {
namespace {

ReleaseTrust trust_for(const std::string& host) {
  ReleaseTrust t;
  t.release_host = host;
  return t;
}

const ReleaseTrust kTrust = trust_for("releases.test");
const std::string kTag = "https://releases.test/norvanta/norvanta/releases/tag/";

TEST(ReleaseTagUrl, AcceptedAddressesGiveIdAndDisplayVersion) {
  struct Case {
    std::string address;
    std::string id;
    std::string version;
  };
  for (const Case& c : std::vector<Case>{{kTag + "v1.2.3", "v1.2.3", "1.2.3"},
                                         {kTag + "v1.2.3/", "v1.2.3", "1.2.3"},
                                         {kTag + "1.2.3", "1.2.3", "1.2.3"},
                                         // A special URL reads "\" as "/": the same trailing separator.
                                         {kTag + "v1.2.3\\", "v1.2.3", "1.2.3"},
                                         // The parser lower-cases the host; the written text is not compared.
                                         {"https://RELEASES.test/norvanta/norvanta/releases/tag/v2.0.1", "v2.0.1",
                                          "2.0.1"}}) {
    auto tag = check_release_tag_url(c.address, kTrust);
    ASSERT_TRUE(tag) << c.address << ": " << tag.error().message;
    EXPECT_EQ(tag->release_id, c.id);
    EXPECT_EQ(tag->display_version, c.version);
  }
  const std::string prefix = release_download_prefix("releases.test", "v1.2.3");
  EXPECT_EQ(update_metadata_url(prefix),
            "https://releases.test/norvanta/norvanta/releases/download/v1.2.3/norvanta-update.json");
  EXPECT_EQ(update_signature_url(prefix),
            "https://releases.test/norvanta/norvanta/releases/download/v1.2.3/norvanta-update.json.sig");
}

TEST(ReleaseTagUrl, RefusedAddressesQuoteTheAddressAsPassed) {
  const std::string not_host = "Update URL is not a GitHub HTTPS release URL: ";
  const std::string port = "Update URL must not contain credentials or an explicit port: ";
  const std::string query = "Update URL must not contain query or fragment: ";
  const std::string shape = "Update URL is not a Norvanta release tag URL: ";
  const std::string no_id = "Update URL has no release id: ";
  struct Case {
    std::string address;
    std::string message;  // the address is appended
  };
  const std::vector<Case> cases = {
      {"http://releases.test/norvanta/norvanta/releases/tag/v1.2.3", not_host},
      {"https://other.test/norvanta/norvanta/releases/tag/v1.2.3", not_host},
      {"https://releases.test.evil/norvanta/norvanta/releases/tag/v1.2.3", not_host},
      // Default port written out: the parsed URL no longer shows it.
      {"https://releases.test:443/norvanta/norvanta/releases/tag/v1.2.3", port},
      {"https://releases.test:8443/norvanta/norvanta/releases/tag/v1.2.3", port},
      {"https://user@releases.test/norvanta/norvanta/releases/tag/v1.2.3", port},
      {"https://user:secret@releases.test/norvanta/norvanta/releases/tag/v1.2.3", port},
      {kTag + "v1.2.3?", query},
      {kTag + "v1.2.3?a=b", query},
      {kTag + "v1.2.3#", query},
      {kTag + "v1.2.3#notes", query},
      {kTag + "v1.2.3/x", shape},
      {kTag + "v1.2.3//", shape},
      {"https://releases.test/norvanta/other/releases/tag/v1.2.3", shape},
      {"https://releases.test/norvanta/norvanta/releases/download/v1.2.3", shape},
      {"https://releases.test/norvanta/norvanta/releases/tag", shape},
      {kTag + "%76", no_id},
      {kTag + "v1%2E2.3", no_id},
      {kTag + "v 1.2.3", no_id},  // the parser encodes the space
      {kTag, no_id},
      {kTag + "..", shape},       // the parser resolves ".." away
  };
  for (const Case& c : cases) {
    auto tag = check_release_tag_url(c.address, kTrust);
    ASSERT_FALSE(tag) << c.address;
    EXPECT_EQ(tag.error().message, c.message + c.address) << c.address;
  }
  auto unparsable = check_release_tag_url("https://[::1/norvanta", kTrust);
  ASSERT_FALSE(unparsable);
  EXPECT_FALSE(unparsable.error().message.empty());
}

TEST(ReleaseTagUrl, DisplayVersionErrorsComeThroughUnchanged) {
  auto tag = check_release_tag_url(kTag + "v1.2", kTrust);
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().message, "Release id is not a stable display version: v1.2");
  tag = check_release_tag_url(kTag + "0.0.0", kTrust);
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().message, "Release id has invalid display version: 0.0.0");
}

TEST(ReleaseDisplayVersion, OnlyStableThreePartVersions) {
  struct Case {
    std::string id;
    std::string result;  // display version, or the error text
    bool ok;
  };
  const std::string unstable = "Release id is not a stable display version: ";
  const std::vector<Case> cases = {
      {"v1.2.3", "1.2.3", true},
      {"1.2.3", "1.2.3", true},
      {"v01.002.3", "01.002.3", true},
      {"0.0.1", "0.0.1", true},
      {"65535.65535.65535", "65535.65535.65535", true},
      {"000000000000000000001.0.0", "000000000000000000001.0.0", true},
      {"V1.2.3", unstable + "V1.2.3", false},
      {"vv1.2.3", unstable + "vv1.2.3", false},
      {"1.2", unstable + "1.2", false},
      {"1.2.3.4", unstable + "1.2.3.4", false},
      {"1.2.3-rc1", unstable + "1.2.3-rc1", false},
      {"1.2.65536", unstable + "1.2.65536", false},
      {"1..3", unstable + "1..3", false},
      {"1.2.+3", unstable + "1.2.+3", false},
      {"", unstable, false},
      {"0.0.0", "Release id has invalid display version: 0.0.0", false},
      {"v00.0.000", "Release id has invalid display version: v00.0.000", false},
  };
  for (const Case& c : cases) {
    auto v = release_display_version(c.id);
    ASSERT_EQ(v.has_value(), c.ok) << c.id;
    EXPECT_EQ(c.ok ? *v : v.error().message, c.result) << c.id;
  }
}

TEST(VersionNumberOf, FoldsPartsAndAddsTheNumberAfterTheDash) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"1.2.3", 1002030},  {"1.2.3-4", 1002034}, {"1.2.3-beta", 1002030}, {"2", 20},
      {"1.x.3", 1000030},  {"0.0.0", 0},         {"1.2.3-4-5", 1002034},  {"-7", 7},
      {"+1.+2.3", 1002030}, {"", 0},              {"1.2.3-", 1002030},
  };
  for (const auto& [text, n] : cases) EXPECT_EQ(version_number_of(text), n) << text;
  // 64-bit arithmetic wraps instead of failing.
  EXPECT_EQ(version_number_of("9223372036854775807"),
            static_cast<std::int64_t>(static_cast<std::uint64_t>(9223372036854775807LL) * 10));
  // A part beyond 64 bits does not read as a number and counts 0.
  EXPECT_EQ(version_number_of("1.99999999999999999999"), 1000);
}

TEST(UpdateUrlAllowlist, OnlyDownloadsOfAReleaseOnTheReleaseHost) {
  const std::string base = "https://releases.test/norvanta/norvanta/releases/download/v1.2.3/";
  const std::vector<std::pair<std::string, bool>> cases = {
      {base + "Norvanta-1.2.3.dmg", true},
      {base + "a", true},
      {"https://RELEASES.test/norvanta/norvanta/releases/download/v1.2.3/a.dmg", false},
      {base, false},
      {base + "a.dmg/", false},
      {base + "a.dmg/b", false},
      {base + "a.dmg?x", false},
      {base + "a.dmg#x", false},
      {base + "a:b.dmg", false},
      {base + "a%5Cb.dmg", true},  // stays percent-encoded, no separator
      {"https://releases.test:443/norvanta/norvanta/releases/download/v1.2.3/a.dmg", false},
      {"https://u@releases.test/norvanta/norvanta/releases/download/v1.2.3/a.dmg", false},
      {"http://releases.test/norvanta/norvanta/releases/download/v1.2.3/a.dmg", false},
      {"https://releases.test.evil/norvanta/norvanta/releases/download/v1.2.3/a.dmg", false},
      {"https://releases.test/norvanta/norvanta/releases/download//a.dmg", false},
      {"https://releases.test/norvanta/norvanta/releases/tag/v1.2.3/a.dmg", false},
      {"https://releases.test/other/norvanta/releases/download/v1.2.3/a.dmg", false},
      {"not a url", false},
  };
  for (const auto& [address, ok] : cases) EXPECT_EQ(check_update_url_allowlist(address, kTrust), ok) << address;
  EXPECT_EQ(allowlist_text_prefix(kTrust).size(), 8 + std::string("releases.test").size() + 1);
}

TEST(BuiltinReleaseTrust, BuildSettingsMakeOneUsableKey) {
  const ReleaseTrust& t = builtin_release_trust();
  ASSERT_EQ(t.keys.size(), 1u);
  EXPECT_EQ(t.keys[0].key_id.size(), 17u);
  EXPECT_EQ(t.keys[0].algorithm, "ed25519");
  EXPECT_NE(t.keys[0].public_key, (std::array<unsigned char, 32>{}));
  ASSERT_EQ(t.signed_message_prefix.size(), 28u);
  EXPECT_EQ(t.signed_message_prefix.back(), '\n');
  EXPECT_FALSE(t.release_host.empty());
  // The shortest address the allowlist can take: "https://" + host + "/".
  EXPECT_EQ(allowlist_text_prefix(t), "https://" + t.release_host + "/");
}

}  // namespace
}  // namespace vodozarezuv::updater::release
