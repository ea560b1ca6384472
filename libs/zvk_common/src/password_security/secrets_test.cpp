/*
 * Exercises sealing, UUID lookup and Base64 against a scripted ioreg, so the key material is known
 * to the tests. Sealing tests use a fixture whose tool always reports the same UUID, while the
 * MachineUid tests make the tool fail and watch the retries, the logs and the public-key fallback.
 * The code under test keeps its once flag, cached UUID and log counter for the life of the
 * process, so the MachineUid tests that count calls or logs need a process in which no earlier
 * test touched them.
 */
#include "libs/zvk_common/src/password_security/secrets.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>

#include "libs/platform/apple/tools.h"
#include "libs/testing/needs.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/identity.h"
#include "libs/zvk_common/src/log/log.h"

namespace zvk_common::password_security {
namespace {

using platform::apple::ScopedToolScript;
using platform::apple::tool_exit;
using platform::apple::tool_ok;

constexpr const char* kIoreg = "/usr/sbin/ioreg";
const std::string kUuid = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

// Puts a serial-number line before the UUID line, so the parser has to pick the line by its name.
std::string ioreg_output(const std::string& uuid) {
  return "+-o Root  <class IOPlatformExpertDevice>\n    {\n      \"IOPlatformSerialNumber\" = \"X\"\n"
         "      \"IOPlatformUUID\" = \"" + uuid + "\"\n    }\n";
}

// Well-formed Base64 of a chosen decoded length whose bytes are not a real box: it passes or fails
// looks_sealed by size alone and does not open.
std::string b64_of_n_bytes(std::size_t n) { return base64_encode(std::string(n, '\x5a')); }

struct SealingTest : ::testing::Test {
  zvk_testing::TempHome home;
  ScopedToolScript ioreg{kIoreg, [](const std::vector<std::string>&) { return tool_ok(ioreg_output(kUuid)); }};
};

TEST_F(SealingTest, SealedFormAndLengths) {
  std::string a = seal_versioned_secret("x");
  ASSERT_TRUE(a.starts_with("00"));
  // One character seals to 1 + 24 + 16 + 1 = 42 bytes, which Base64 turns into 42 / 3 * 4 = 56
  // characters after the "00".
  EXPECT_EQ(a.size(), 2u + 56u);
  EXPECT_EQ(base64_decode(a.substr(2))->size(), 42u);
  EXPECT_EQ(base64_decode(a.substr(2))->at(0), 1);
  // The nonce is random, so sealing the same text twice gives different results.
  EXPECT_NE(seal_versioned_secret("x"), a);
  auto u = unseal_versioned_secret(a);
  EXPECT_EQ(u.text, "x");
  EXPECT_TRUE(u.was_sealed);
  EXPECT_FALSE(u.needs_store);
  // The secret opens as before; only the version the caller expects differs from "00", and that
  // alone asks for a new store.
  EXPECT_TRUE(unseal_versioned_secret(a, "01").needs_store);

  EXPECT_EQ(seal_versioned_secret(""), "");
  std::string s128(128, 'a'), s129(129, 'a');
  EXPECT_EQ(unseal_versioned_secret(seal_versioned_secret(s128)).text, s128);
  EXPECT_EQ(seal_versioned_secret(s129), "");
  // The limit counts characters, not bytes.
  std::string wide;
  // Each pass adds a two-byte character, so 128 of them are 256 bytes and still within the limit;
  // one more is refused.
  for (int i = 0; i < 128; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(unseal_versioned_secret(seal_versioned_secret(wide)).text, wide);
  EXPECT_EQ(seal_versioned_secret(wide + "\xC3\xA9"), "");
}

TEST_F(SealingTest, LooksSealedAndPlainTexts) {
  // 16 decoded bytes is the smallest size that counts as sealed. The sealing call must return the
  // text untouched and log, not wrap it a second time.
  const std::string dup = "00" + b64_of_n_bytes(16);
  log::Capture cap;
  EXPECT_EQ(seal_versioned_secret(dup), dup);
  EXPECT_EQ(cap.count("Duplicate encryption!"), 1u);
  EXPECT_EQ(cap.records().at(0).target, "zvk_common::password_security");
  // Already sealed passes whatever its length.
  const std::string long_dup = "00" + b64_of_n_bytes(300);
  EXPECT_EQ(seal_versioned_secret(long_dup), long_dup);

  // Each text must come back unchanged. Only the 16-byte case and the empty text need no store: 15
  // decoded bytes, broken Base64 and a bare "00" all count as plain text still to be sealed.
  struct Case {
    std::string stored;
    bool was_sealed, needs_store;
  } cases[] = {
      {dup, false, false},
      {"00" + b64_of_n_bytes(15), false, true},
      {"00not base64!", false, true},
      {"00", false, true},
      {"0", false, true},
      {"", false, false},
      {"plain", false, true},
  };
  for (const auto& c : cases) {
    auto u = unseal_versioned_secret(c.stored);
    EXPECT_EQ(u.text, c.stored) << c.stored;
    EXPECT_EQ(u.was_sealed, c.was_sealed) << c.stored;
    EXPECT_EQ(u.needs_store, c.needs_store) << c.stored;
  }
  // Not sealed-looking: sealing seals the whole text, prefix included.
  for (std::string plain : {"00" + b64_of_n_bytes(15), std::string("00not base64!")}) {
    std::string sealed = seal_versioned_secret(plain);
    EXPECT_NE(sealed, plain);
    EXPECT_EQ(unseal_versioned_secret(sealed).text, plain);
  }
}

TEST_F(SealingTest, LegacyZeroNonceFormOpens) {
  unsigned char key[32] = {};
  // Mirrors BoxKey, which uses the first 32 of the UUID's 36 characters.
  std::memcpy(key, kUuid.data(), 32);
  const std::string plain = "legacy secret";
  // 13 characters and a 16-byte tag make 29 bytes, below the 41 of the current form, so only the
  // legacy branch can open this box.
  Bytes box(plain.size() + crypto_secretbox_MACBYTES);
  unsigned char nonce[24] = {};
  crypto_secretbox_easy(box.data(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce, key);
  auto u = unseal_versioned_secret("00" + base64_encode(box));
  EXPECT_TRUE(u.was_sealed);
  EXPECT_EQ(u.text, plain);

  // Sealed under another machine's UUID: carried unchanged, not marked.
  unsigned char other[32] = {1};
  crypto_secretbox_easy(box.data(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce, other);
  std::string foreign = "00" + base64_encode(box);
  auto f = unseal_versioned_secret(foreign);
  EXPECT_FALSE(f.was_sealed);
  EXPECT_FALSE(f.needs_store);
  EXPECT_EQ(f.text, foreign);
  // The foreign text did not open, so it cannot be compared with the secret and a new seal
  // replaces it.
  EXPECT_EQ(reseal_if_changed("legacy secret", foreign) == foreign, false);
}

TEST_F(SealingTest, ResealKeepsTextOfUnchangedSecret) {
  std::string stored = seal_versioned_secret("pin");
  EXPECT_EQ(reseal_if_changed("pin", stored), stored);
  std::string changed = reseal_if_changed("pin2", stored);
  EXPECT_NE(changed, stored);
  EXPECT_EQ(unseal_versioned_secret(changed).text, "pin2");
  // The stored value equals the secret but is plain, so it must be sealed and not kept as it is.
  EXPECT_EQ(unseal_versioned_secret(reseal_if_changed("pin", "pin")).text, "pin");
}

TEST(PlatformUuid, ParsesTheToolOutput) {
  struct Case {
    const char* name;
    platform::apple::ToolResult answer;
    std::optional<std::string> want;
  } cases[] = {
      {"usual line", tool_ok(ioreg_output(kUuid)), kUuid},
      {"last '=' and trimming", tool_ok("x\n  \"IOPlatformUUID\" = a=  \" B-C \" \nIOPlatformUUID = second\n"), "B-C"},
      {"no matching line", tool_ok("nothing here\n"), std::nullopt},
      {"tool fails without output", tool_exit(1, "", "ioreg: error\n"), std::nullopt},
      {"tool cannot run", std::unexpected(std::string("No such file or directory (os error 2)")), std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedToolScript s(kIoreg, [&](const std::vector<std::string>& args) {
      EXPECT_EQ(args, (std::vector<std::string>{"-rd1", "-c", "IOPlatformExpertDevice"}));
      return c.answer;
    });
    auto got = query_platform_uuid();
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.name;
    }
  }
  ScopedToolScript none(kIoreg, [](const std::vector<std::string>&) { return tool_ok("\n"); });
  EXPECT_EQ(query_platform_uuid().error().text(),
            "No matching IOPlatformUUID in `ioreg -rd1 -c IOPlatformExpertDevice` command.");
}

// Installs no script, so the default tool runner has to answer. A UUID in text form has 36
// characters, with its first dash after eight digits.
TEST(PlatformUuid, StandInAnswersFromMachineId) {
  ZVK_REQUIRE(zvk_testing::file_exists("/etc/machine-id"), "no /etc/machine-id on this machine");
  auto got = query_platform_uuid();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), 36u);
  EXPECT_EQ((*got)[8], '-');
}

TEST(MachineUid, AttemptsByUserName) {
  struct Case {
    std::string user;
    int attempts;
  } cases[] = {{"root", 16}, {std::string("root\0\0", 6), 16}, {"alice", 8}, {"Unknown", 8}, {"Root", 8}};
  for (const auto& c : cases) EXPECT_EQ(machine_uid_attempts(c.user), c.attempts) << c.user;
}

TEST(MachineUid, RetriesThenFallsBackToDevicePublicKey) {
  zvk_testing::TempHome home;
  std::atomic<int> calls{0};
  std::atomic<bool> available{false};
  ScopedToolScript s(kIoreg, [&](const std::vector<std::string>&) {
    ++calls;
    return available ? tool_ok(ioreg_output(kUuid)) : tool_exit(1);
  });
  log::Capture cap;
  // Sealing asks for the key material once. That one call goes through all the retries, numbered
  // from 0, then the single query, and ends with the public key.
  const std::string sealed = seal_versioned_secret("secret");
  const int expected_attempts = zvk_testing::running_as_root() ? 16 : 8;
  EXPECT_EQ(calls.load(), expected_attempts + 1);  // the retries, then one single query
  EXPECT_TRUE(cap.contains("Failed to get machine uid in macOS retry #0: "));
  EXPECT_TRUE(cap.contains(fmt::format("retry #{}: ", expected_attempts - 1)));
  EXPECT_FALSE(cap.contains(fmt::format("retry #{}: ", expected_attempts)));
  EXPECT_EQ(cap.count("Failed to get machine uid: "), 1u);

  // The key material was the device public key; once the UUID is readable
  // the secret still opens, by the retry with that key.
  available = true;
  auto u = unseal_versioned_secret(sealed);
  EXPECT_TRUE(u.was_sealed);
  EXPECT_EQ(u.text, "secret");
  // The fallback key was not cached as the UID, so the UUID is picked up as soon as the tool
  // answers.
  EXPECT_EQ(machine_uid_bytes(), kUuid);
}

TEST(MachineUid, AtMostThirtyFailureLogs) {
  zvk_testing::TempHome home;
  ScopedToolScript s(kIoreg, [](const std::vector<std::string>&) { return tool_exit(1); });
  log::Capture cap;
  for (int i = 0; i < 35; ++i) machine_uid_bytes();
  // All 35 calls fail, but only 30 may log. The retry messages of the first call read "machine uid
  // in macOS retry" and do not match this text.
  EXPECT_EQ(cap.count("Failed to get machine uid: "), 30u);
  for (const auto& r : cap.records()) {
    if (r.message.starts_with("Failed to get machine uid")) {
      EXPECT_EQ(r.target, "zvk_common");
    }
  }
}

TEST(Base64, StrictStandardDecoding) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{"", true},       {"QQ==", true},  {"QR==", false}, {"QQ", false},  {"QQ==\n", false},
               {"Q Q==", false}, {"QUJD", true},  {"QUJ-", false}, {"QUJD=", false}};
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text).has_value(), c.ok) << c.text;
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  // The literal is split because "\xFFb" would be read as one longer hex escape.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  // A cut-off but valid start such as E2 82 becomes one replacement. A0 may not follow ED, since
  // that would encode a surrogate, so here each of the three bytes is replaced separately.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zvk_common::password_security
