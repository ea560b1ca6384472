/*
 * Exercises the path from signed metadata bytes to the one artifact this machine may download.
 * JSON is pasted together as text, so a case can alter a single field, number or byte that a real
 * writer would never emit. The fixture signs that text, passes it to verify_update_metadata with
 * fixed expectations, and compares error messages exactly. Cases about the signature file keep the
 * metadata good, while cases about metadata content are signed properly, so each refusal comes
 * from the rule it names. The last tests call the selection, address and file name helpers
 * directly, without signing.
 */
#include "src/updater/release/metadata.h"

#include <gtest/gtest.h>

#include "src/updater/release/address.h"
#include "libs/testing/release_server/signing.h"

namespace vodozarezuv::updater::release {
namespace {

using release_server::base64;
using release_server::signature_file;
using release_server::TestSigner;

constexpr const char* kKeyId = "test-key-00000001";
// Goes into both the trust and the signer, and the ending newline is part of the signed bytes, so
// the two sides must share this exact string.
constexpr const char* kPrefix = "test-release-metadata-sig-1\n";
// Must equal what release_download_prefix returns for releases.test and v1.2.3, because artifact
// addresses built from it are compared with that result.
const std::string kDownload = "https://releases.test/norvanta/norvanta/releases/download/v1.2.3/";
// Mixed case on purpose: the digest has to come back as written, not lowercased.
const std::string kSha = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";

// The size is text, so a case can write "1.0", "-1" or a number too large for 64 bits. An empty
// url stands for kDownload plus the file name. Nothing is escaped, so arguments must already be
// valid inside a JSON string.
std::string artifact_json(const std::string& platform, const std::string& file = "Norvanta-1.2.3.dmg",
                          const std::string& url = "", const std::string& size = "1234",
                          const std::string& sha = kSha) {
  return R"({"platform":")" + platform + R"(","arch":"aarch64","format":"dmg","url":")" +
         (url.empty() ? kDownload + file : url) + R"(","file_name":")" + file + R"(","size":)" + size +
         R"(,"sha256":")" + sha + "\"}";
}

// The defaults agree with expectations(), so a case changes just the field it is about. The linux
// artifact comes first, which makes a reader that simply takes the first entry fail.
struct MetadataFields {
  std::string schema = "1";
  std::string app = "norvanta";
  std::string package_id = "norvanta";
  std::string version = "1.2.3";
  std::string release_id = "v1.2.3";
  std::string key_id = kKeyId;
  std::string artifacts = "[" + artifact_json("linux") + "," + artifact_json("macos") + "]";
  // Has to end with a comma when not empty, since schema_version follows it directly.
  std::string extra;  // more members, written first
};

// Other tests search this output for the exact text of the app and published_at members, so
// changing the spacing, the order or the date here breaks them.
std::string metadata_json(const MetadataFields& f) {
  return "{" + f.extra + R"("schema_version":)" + f.schema + R"(,"app":")" + f.app + R"(","package_id":")" +
         f.package_id + R"(","version":")" + f.version + R"(","release_id":")" + f.release_id +
         R"(","published_at":"2026-01-02T03:04:05Z","signature_key_id":")" + f.key_id + R"(","artifacts":)" +
         f.artifacts + "}";
}

class VerifyMetadata : public ::testing::Test {
 protected:
  // Declared before trust_, whose initializer uses it; members are initialized in declaration
  // order.
  TestSigner signer_;
  ReleaseTrust trust_ = release_server::test_trust("releases.test", kKeyId, signer_, kPrefix);

  // The result points at trust_, so it must not outlive the fixture.
  UpdateExpectations expectations() const {
    UpdateExpectations e;
    e.display_version = "1.2.3";
    e.release_id = "v1.2.3";
    e.wanted = this_machine_artifact();
    e.package_id = "norvanta";
    e.trust = &trust_;
    e.download_prefix = release_download_prefix("releases.test", "v1.2.3");
    return e;
  }
  std::string sign(const std::string& metadata) const {
    return signature_file(kKeyId, signer_.sign(kPrefix, metadata));
  }
  // Signs whatever it is given, even broken JSON, so a refusal comes from a check after the
  // signature.
  ReleaseResult<VerifiedUpdate> verify_signed(const std::string& metadata) const {
    return verify_update_metadata(metadata, sign(metadata), expectations());
  }
};

TEST_F(VerifyMetadata, SignedMetadataGivesTheOneArtifactForThisMachine) {
  MetadataFields f;
  f.extra = R"("notes":{"deep":[1,2.5,{"x":null}]},)";  // unknown members are skipped
  auto v = verify_signed(metadata_json(f));
  ASSERT_TRUE(v) << v.error().full_text();
  EXPECT_EQ(*v, (VerifiedUpdate{"1.2.3", kDownload + "Norvanta-1.2.3.dmg", "Norvanta-1.2.3.dmg", kSha, 1234}));
}

TEST_F(VerifyMetadata, RecordsAlsoReadAsArraysOfTheirMembers) {
  // The size is 2^64 - 1, the largest value the field holds; one more is refused as a JSON error
  // in SignedButWrongMetadataIsRefused.
  const std::string artifact =
      R"(["macos","aarch64","dmg",")" + kDownload + R"(a.dmg","a.dmg",18446744073709551615,")" + kSha + "\"]";
  // Whitespace around the value is accepted, and is signed along with the rest. The "t" for
  // published_at shows that the member needs to be a string but not a real date.
  const std::string metadata = R"( [1,"norvanta","norvanta","1.2.3","v1.2.3","t",")" + std::string(kKeyId) +
                               "\",[" + artifact + "]] \n";
  const std::string sig =
      "[1,\"ed25519\",\"" + std::string(kKeyId) + "\",\"" + base64(signer_.sign(kPrefix, metadata)) + "\"]";
  auto v = verify_update_metadata(metadata, sig, expectations());
  ASSERT_TRUE(v) << v.error().full_text();
  EXPECT_EQ(v->size, 18446744073709551615ull);
  EXPECT_EQ(v->file_name, "a.dmg");
}

TEST_F(VerifyMetadata, SignatureCoversThePrefixAndTheExactBytes) {
  const std::string metadata = metadata_json({});
  const std::string good_sig = sign(metadata);
  // The last case signs with this key under the fixture's key id, so a matching id alone must not
  // be enough.
  TestSigner other;
  std::string spaced = metadata;
  // find gives the comma's position, and adding 1 puts the space between the comma and "app". The
  // JSON means the same, but its bytes differ from the signed ones.
  spaced.insert(spaced.find(",\"app\"") + 1, " ");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {spaced, good_sig},
      {metadata + "\n", good_sig},
      {metadata, signature_file(kKeyId, signer_.sign("", metadata))},
      {metadata, signature_file(kKeyId, signer_.sign("test-release-metadata-sig-2\n", metadata))},
      {metadata, signature_file(kKeyId, other.sign(kPrefix, metadata))},
  };
  for (const auto& [meta, sig] : cases) {
    auto v = verify_update_metadata(meta, sig, expectations());
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "invalid update metadata signature");
  }
  // Control case: the same signature passes over the untouched text, so the refusals above come
  // from the changes alone.
  EXPECT_TRUE(verify_update_metadata(metadata, good_sig, expectations()));
}

TEST_F(VerifyMetadata, SignatureFileRules) {
  const std::string metadata = metadata_json({});
  const std::string sig = signer_.sign(kPrefix, metadata);
  const std::string b64 = base64(sig);
  // The schema is pasted without quotes, so cases can write any number form.
  auto file = [&](const std::string& schema, const std::string& algorithm, const std::string& key_id,
                  const std::string& signature) {
    return R"({"schema_version":)" + schema + R"(,"algorithm":")" + algorithm + R"(","key_id":")" + key_id +
           R"(","signature":")" + signature + "\"}";
  };
  std::string high_bit = sig;
  // Byte 63 is the last of the signature. 32 is 0x20 and sets one of its top three bits, while 31
  // below is 0x1f, the largest value that leaves all three clear.
  high_bit[63] = 32;
  std::string low = sig;
  low[63] = 31;  // allowed by the byte rule, so only the signature check refuses it
  // Same bytes, but the last character before "==" carries bits that a
  // canonical encoder leaves zero.
  std::string non_canonical = b64;
  // 64 bytes encode to 88 characters: 84 for the first 63 bytes, two for the last byte, then "==".
  // Index 85 is therefore the last character before the padding. 'A' needs its own branch because
  // 'A' ^ 1 is '@', which is not in the Base64 alphabet.
  non_canonical[85] = non_canonical[85] == 'A' ? 'B' : static_cast<char>(non_canonical[85] ^ 1);
  struct Case {
    std::string signature_file;
    std::string message;
  };
  // 4294967296 is 2^32, one past the field's range, so the reader refuses it, while 2 fits and
  // gets as far as the version check. The Base64 cases drop the padding, put a letter in place of
  // the second "=", and use "-" from the URL alphabet. 63 and 65 bytes are valid Base64 of the
  // wrong length.
  const std::vector<Case> cases = {
      {"not json", "invalid update signature JSON"},
      {file("1", "ed25519", kKeyId, b64) + " x", "invalid update signature JSON"},
      {R"({"schema_version":1,"schema_version":1,"algorithm":"ed25519","key_id":"k","signature":"s"})",
       "invalid update signature JSON"},
      {R"({"schema_version":1,"algorithm":"ed25519","key_id":"k"})", "invalid update signature JSON"},
      {file("1.0", "ed25519", kKeyId, b64), "invalid update signature JSON"},
      {file("-1", "ed25519", kKeyId, b64), "invalid update signature JSON"},
      {file("4294967296", "ed25519", kKeyId, b64), "invalid update signature JSON"},
      {file("2", "ed25519", kKeyId, b64), "unsupported update signature schema version"},
      {file("1", "Ed25519", kKeyId, b64), "unsupported update signature algorithm"},
      {file("1", "ed25519", kKeyId, b64.substr(0, 86)), "invalid update signature base64"},
      {file("1", "ed25519", kKeyId, b64.substr(0, 87) + "A"), "invalid update signature base64"},
      {file("1", "ed25519", kKeyId, "-" + b64.substr(1)), "invalid update signature base64"},
      {file("1", "ed25519", kKeyId, base64(sig.substr(0, 63))), "invalid update signature length or encoding"},
      {file("1", "ed25519", kKeyId, base64(sig + "x")), "invalid update signature length or encoding"},
      {file("1", "ed25519", kKeyId, base64(high_bit)), "invalid update signature bytes"},
      {file("1", "ed25519", "test-key-00000002", b64), "unsupported update signature key"},
      {file("1", "ed25519", kKeyId, base64(low)), "invalid update metadata signature"},
  };
  for (const Case& c : cases) {
    auto v = verify_update_metadata(metadata, c.signature_file, expectations());
    ASSERT_FALSE(v) << c.signature_file;
    EXPECT_EQ(v.error().message, c.message) << c.signature_file;
    // JSON refusals must also carry the reader's own text as their cause.
    if (c.message.ends_with("JSON")) {
      EXPECT_FALSE(v.error().cause.empty());
    }
  }
  // A non-canonical ending is refused by the decoder or by re-encoding.
  auto v = verify_update_metadata(metadata, file("1", "ed25519", kKeyId, non_canonical), expectations());
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().message == "invalid update signature base64" ||
              v.error().message == "invalid update signature length or encoding")
      << v.error().message;
}

TEST_F(VerifyMetadata, SignedButWrongMetadataIsRefused) {
  // Starts from the accepted defaults on each call, so changes do not leak between cases.
  auto with = [](auto change) {
    MetadataFields f;
    change(f);
    return metadata_json(f);
  };
  const std::string m = artifact_json("macos");
  struct Case {
    std::string metadata;
    std::string message;
  };
  // Repeated members are refused even when unknown, and 1e3 is refused although it equals 1000.
  // The swap makes both version and release id wrong, so its message shows that the version is
  // checked first. "../x.dmg" belongs to the linux artifact, so a bad name counts even in an entry
  // this machine would not pick. Two identical macos entries are still an error, not merged.
  const std::vector<Case> cases = {
      {"{not json", "invalid update metadata JSON"},
      {metadata_json({}) + "{}", "invalid update metadata JSON"},
      {with([](auto& f) { f.extra = R"("app":"norvanta",)"; }), "invalid update metadata JSON"},
      {with([](auto& f) { f.extra = R"("x":1,"x":2,)"; }), "invalid update metadata JSON"},
      {with([](auto& f) { f.artifacts = "[" + artifact_json("macos", "a.dmg", "", "1.0") + "]"; }),
       "invalid update metadata JSON"},
      {with([](auto& f) { f.artifacts = "[" + artifact_json("macos", "a.dmg", "", "-1") + "]"; }),
       "invalid update metadata JSON"},
      {with([](auto& f) { f.artifacts = "[" + artifact_json("macos", "a.dmg", "", "1e3") + "]"; }),
       "invalid update metadata JSON"},
      {with([](auto& f) { f.artifacts = "[" + artifact_json("macos", "a.dmg", "", "18446744073709551616") + "]"; }),
       "invalid update metadata JSON"},
      {with([](auto& f) { f.artifacts = R"({"a":1})"; }), "invalid update metadata JSON"},
      {with([](auto& f) { f.schema = "2"; }), "unsupported update metadata schema version"},
      {with([](auto& f) { f.key_id = "test-key-00000002"; }), "update metadata signature key id mismatch"},
      {with([](auto& f) { f.app = "Norvanta"; }), "update metadata app mismatch"},
      {with([](auto& f) { f.package_id = "other"; }), "update metadata package id is not allowed"},
      {with([](auto& f) { std::swap(f.version, f.release_id); }), "update metadata version mismatch"},
      {with([](auto& f) { f.release_id = "v1.2.4"; }), "update metadata release id mismatch"},
      {with([&](auto& f) { f.artifacts = "[" + m + "," + artifact_json("linux", "../x.dmg") + "]"; }),
       "invalid update artifact file name"},
      {with([](auto& f) { f.artifacts = "[]"; }), "matching update artifact not found"},
      {with([&](auto& f) { f.artifacts = "[" + m + "," + artifact_json("linux") + "," + m + "]"; }),
       "multiple matching update artifacts found"},
      {with([](auto& f) {
         // This address also differs from prefix plus file name, so the expected message shows
         // that the query check comes before the prefix check.
         f.artifacts = "[" + artifact_json("macos", "a.dmg", kDownload + "a.dmg?x") + "]";
       }),
       "update artifact URL must not contain query or fragment"},
      {with([](auto& f) {
         // Host, file name and scheme are right and only the tag directory differs, so a signed
         // artifact cannot point into another release.
         f.artifacts = "[" +
                       artifact_json("macos", "a.dmg",
                                     "https://releases.test/norvanta/norvanta/releases/download/v1.2.2/a.dmg") +
                       "]";
       }),
       "update artifact URL is outside expected release prefix"},
      {with([](auto& f) { f.artifacts = "[" + artifact_json("macos", "a.dmg", "", "1", kSha.substr(1)) + "]"; }),
       "invalid update artifact sha256"},
  };
  for (const Case& c : cases) {
    auto v = verify_signed(c.metadata);
    ASSERT_FALSE(v) << c.metadata;
    EXPECT_EQ(v.error().message, c.message) << c.metadata;
  }
  // A missing member is a JSON error with the reader's text as its cause.
  std::string missing = metadata_json({});
  // The erased length includes the trailing comma, so what remains is well-formed JSON lacking one
  // member.
  missing.erase(missing.find("\"published_at\""), std::string(R"("published_at":"2026-01-02T03:04:05Z",)").size());
  auto v = verify_signed(missing);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "invalid update metadata JSON");
  EXPECT_NE(v.error().cause.find("published_at"), std::string::npos) << v.error().cause;
}

TEST(SelectUpdateArtifact, ExactlyTheArtifactMatchingAllThreeFields) {
  auto a = [](std::string p, std::string arch, std::string fmt, std::string name) {
    UpdateArtifact x;
    x.platform = std::move(p);
    x.arch = std::move(arch);
    x.format = std::move(fmt);
    x.file_name = std::move(name);
    return x;
  };
  // Every entry but "4" misses in exactly one field: 1 in arch, 2 in format, 5 in platform, and 3
  // only in letter case, so matching is case-sensitive. The file names serve as labels here.
  const std::vector<UpdateArtifact> list = {a("macos", "x86_64", "dmg", "1"), a("macos", "aarch64", "zip", "2"),
                                            a("MacOS", "aarch64", "dmg", "3"), a("macos", "aarch64", "dmg", "4"),
                                            a("linux", "aarch64", "dmg", "5")};
  auto chosen = select_update_artifact(list, this_machine_artifact());
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->file_name, "4");
}

TEST(CheckArtifactUrl, RulesWithoutAPrefix) {
  auto art = [](std::string url, std::string name = "a.dmg") {
    UpdateArtifact x;
    x.url = std::move(url);
    x.file_name = std::move(name);
    // A digest of valid length and characters, so a refusal is about the address or the name.
    x.sha256 = std::string(64, 'a');
    return x;
  };
  const std::string https_only = "signed update artifact URL must be an HTTPS URL without credentials";
  // An empty message means accepted. A trailing slash leaves an empty last segment, which does not
  // match the name. In the "a b" case name and address agree, so only the name rule can refuse it.
  const std::vector<std::pair<UpdateArtifact, std::string>> cases = {
      {art("https://cdn.test/x/a.dmg"), ""},
      {art("http://cdn.test/x/a.dmg"), https_only},
      {art("https://u:p@cdn.test/x/a.dmg"), https_only},
      {art("https://cdn.test/x/b.dmg"), "update artifact URL basename mismatch"},
      {art("https://cdn.test/x/a.dmg/"), "update artifact URL basename mismatch"},
      {art("https://cdn.test/a.dmg#f"), "update artifact URL must not contain query or fragment"},
      {art("https://[::1/a.dmg"), "invalid update artifact URL"},
      {art("https://cdn.test/a.dmg", "."), "invalid update artifact file name"},
      {art("https://cdn.test/a b", "a b"), "invalid update artifact file name"},
  };
  for (const auto& [artifact, message] : cases) {
    auto r = check_artifact_url(artifact, std::nullopt);
    EXPECT_EQ(r ? std::string() : r.error().message, message) << artifact.url;
  }
}

TEST(ArtifactFileName, AllowedBytesOnly) {
  // Only the whole names "." and ".." are special; leading dots are otherwise fine.
  for (const char* ok : {"a", "Norvanta-1.2.3_arm64.dmg", "..a", ".hidden"}) EXPECT_TRUE(is_valid_artifact_file_name(ok));
  // The last name ends in the two UTF-8 bytes of an accented letter, both outside the allowed
  // ASCII set.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a b", "a:b", "caf\xc3\xa9"})
    EXPECT_FALSE(is_valid_artifact_file_name(bad)) << bad;
}

}  // namespace
}  // namespace vodozarezuv::updater::release
