/*
 * Runs the password code against a temporary home and compares the shared cells with the record on
 * disk. The tests follow a password from writing through sealing, validation and digest, with and
 * without a preset from the custom-client map. They also cover when the salt may change, how
 * builtin options block changes, and how options shape the temporary password.
 */
#include "libs/zvk_common/src/config/permanent_password/password.h"

#include <gtest/gtest.h>

#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/config/store.h"
#include "libs/zvk_common/src/config/test_paths.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/password_security/secrets.h"

namespace zvk_common::config {
namespace {

using password_security::base64_encode;

// Replaces the map's whole content, so a second call in one test also removes keys such as "salt"
// that it does not name.
void set_map(OptionMap& m, StringMap values) {
  m.write([&](StringMap& v) { v = std::move(values); });
}

// Builds the unsealed "00" form, which is what a preset with a salt has to carry.
std::string hash_text(std::string_view password, std::string_view salt) {
  Digest d = password_salt_sha256(password, salt);
  return "00" + base64_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// file() reads the record back from disk, so comparing it with the cell shows that a change was
// really stored.
struct PasswordTest : ::testing::Test {
  zvk_testing::TempHome home;
  Config file() { return read_config_record(test::config_path(home.path())).value(); }
};

TEST_F(PasswordTest, WrittenPasswordIsHashedSealedAndSalted) {
  ASSERT_TRUE(write_permanent_password("hunter2"));
  auto [storage, salt] = stored_password_and_salt();
  // Two characters for "01" and 116 of Base64. A change to the inner text or to the sealing that
  // alters the length shows up here.
  EXPECT_EQ(storage.size(), 118u);
  EXPECT_TRUE(storage.starts_with("01"));
  ASSERT_EQ(salt.size(), 32u);
  EXPECT_EQ(salt.find_first_not_of(SALT_ALPHABET), std::string::npos);
  auto h = stored_password_hash(storage);
  ASSERT_TRUE(h);
  // The sealed text cannot be predicted, so the digest inside is compared with one computed from
  // the salt just read.
  EXPECT_EQ(*h, password_salt_sha256("hunter2", salt));
  EXPECT_TRUE(has_permanent_password());
  EXPECT_EQ(file().password, storage);
  EXPECT_EQ(file().salt, salt);

  ASSERT_TRUE(write_permanent_password("hunter2"));
  auto again = stored_password_and_salt();
  // Sealing the same password again gives a different text, so the record is stored anew although
  // password, salt and digest are the same.
  EXPECT_NE(again.first, storage);
  EXPECT_EQ(again.second, salt);
  EXPECT_EQ(file().password, again.first);

  // Empty clears the storage, keeps the salt.
  ASSERT_TRUE(write_permanent_password(""));
  EXPECT_EQ(stored_password_and_salt(), (std::pair<std::string, std::string>{"", salt}));
  EXPECT_EQ(file().password, "");
}

TEST_F(PasswordTest, ChangeDisabledRefuses) {
  set_map(BUILTIN_OPTION_MAP(), {{"disable-change-permanent-password", "Y"}});
  EXPECT_FALSE(write_permanent_password("x"));
  EXPECT_EQ(stored_password_and_salt().first, "");
}

TEST_F(PasswordTest, PlainPreset) {
  set_map(CUSTOM_TOP_LEVEL_MAP(), {{"password", "preset"}});
  EXPECT_TRUE(preset_password_usable());
  EXPECT_TRUE(uses_preset_password());
  EXPECT_TRUE(has_permanent_password());
  // Succeeds without storing anything: the preset is already in force, so the own storage stays
  // empty.
  EXPECT_TRUE(write_permanent_password("preset"));
  EXPECT_EQ(stored_password_and_salt().first, "");
  EXPECT_EQ(file().password, "");
  // With an own storage, the preset's text replaces it with its hash.
  ASSERT_TRUE(write_permanent_password("own"));
  // Now an own password exists, so the shortcut for the preset no longer applies and "preset" is
  // hashed with the own salt.
  ASSERT_TRUE(write_permanent_password("preset"));
  auto [storage, salt] = stored_password_and_salt();
  EXPECT_EQ(*stored_password_hash(storage), password_salt_sha256("preset", salt));
}

TEST_F(PasswordTest, PresetWithSalt) {
  set_map(CUSTOM_TOP_LEVEL_MAP(), {{"password", hash_text("pw", "ps")}, {"salt", "ps"}});
  EXPECT_TRUE(preset_password_usable());
  // "pw" matches because it is hashed with the preset's salt "ps" and compared with the preset's
  // digest, not with its text.
  EXPECT_TRUE(write_permanent_password("pw"));
  EXPECT_EQ(stored_password_and_salt().first, "");
  // The own storage is empty, so the preset's digest is returned, and its salt "ps" takes the
  // place of "given".
  auto d = permanent_password_digest("", "given", false);
  EXPECT_EQ(d.digest, password_salt_sha256("pw", "ps"));
  EXPECT_EQ(d.salt, "ps");

  // The salt makes the difference: without it "not-a-hash" would be a usable plain preset; with
  // it, it has to decode as a hash and does not.
  set_map(CUSTOM_TOP_LEVEL_MAP(), {{"password", "not-a-hash"}, {"salt", "ps"}});
  EXPECT_FALSE(preset_password_usable());
  EXPECT_FALSE(has_permanent_password());
  EXPECT_FALSE(permanent_password_digest("", "given", false).digest);
}

TEST_F(PasswordTest, StorageForms) {
  // Written with a random salt, yet the table pairs it with "s". That works because both checks
  // ask only whether a salt is present, not whether it fits the hash.
  const std::string hashed = [&] {
    EXPECT_TRUE(write_permanent_password("p"));
    return stored_password_and_salt().first;
  }();
  const std::string sealed_plain = password_security::seal_versioned_secret("oldpw");
  // Proper Base64 behind "00", but its 20 bytes are no sealed text that can be opened, unlike
  // "00plain", which passes as plain.
  const std::string sealed_junk = "00" + base64_encode(std::string(20, 'j'));
  // The seal opens, but "00short" holds no 32-byte digest, so this reaches the error for a current
  // form without a hash.
  const std::string current_not_hash = "01" + base64_encode(password_security::seal_secret_bytes("00short"));
  struct Case {
    const char* name;
    std::string storage;
    std::string salt;
    bool form_ok;
    std::string form_error;
    bool valid;
  } cases[] = {
      {"empty", "", "", true, "", false},
      {"one byte", "x", "", true, "", true},
      {"plain", "plainpw", "", true, "", true},
      {"plain starting 00", "00plain", "", true, "", true},
      {"sealed plain", sealed_plain, "", true, "", true},
      {"sealed, cannot open", sealed_junk, "", false, "Invalid permanent password encrypted hash storage", false},
      {"hashed with salt", hashed, "s", true, "", true},
      {"hashed, empty salt", hashed, "", false, "Permanent password hash storage requires a non-empty salt", false},
      {"01 that does not open", "01" + base64_encode(std::string(60, 'q')), "", true, "", true},
      {"01 opening to no hash", current_not_hash, "s", false, "Invalid permanent password encrypted hash storage",
       false},
  };
  for (const auto& c : cases) {
    // The form check may rewrite the password, so each case gets a fresh record and the validity
    // check below uses the untouched c.storage. The two can disagree: an empty storage has an
    // acceptable form but is no valid password.
    Config rec;
    rec.password = c.storage;
    rec.salt = c.salt;
    auto r = check_password_storage_form(rec);
    EXPECT_EQ(r.has_value(), c.form_ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().text(), c.form_error) << c.name;
    }
    EXPECT_EQ(password_storage_is_valid(c.storage, !c.salt.empty()), c.valid) << c.name;
  }
  // A sealed older password is replaced in the record by its plain text, which the table above
  // does not look at.
  Config rec;
  rec.password = sealed_plain;
  ASSERT_TRUE(check_password_storage_form(rec));
  EXPECT_EQ(rec.password, "oldpw");
}

TEST_F(PasswordTest, SaltRules) {
  // No password is stored yet, so the salt may be set freely; the password written next is hashed
  // with "abc" and locks it.
  write_salt("abc");
  EXPECT_EQ(file().salt, "abc");
  ASSERT_TRUE(write_permanent_password("p"));
  log::Capture cap;
  const auto before = stored_password_and_salt();
  write_salt("other");
  EXPECT_TRUE(cap.contains("Refusing to set salt because permanent password is hashed"));
  EXPECT_EQ(stored_password_and_salt(), before);
  EXPECT_EQ(file().salt, "abc");
  cap.clear();
  // Writing the salt already in place returns before the hash check, so no refusal is logged.
  write_salt("abc");
  EXPECT_FALSE(cap.contains("Refusing"));
  EXPECT_EQ(salt_or_new(), "abc");
}

TEST_F(PasswordTest, SaltOrNewCreatesAndStores) {
  std::string s = salt_or_new();
  EXPECT_EQ(s.size(), 32u);
  EXPECT_EQ(file().salt, s);
  // The second call must return the stored salt rather than draw another one.
  EXPECT_EQ(salt_or_new(), s);
}

TEST_F(PasswordTest, UnlockPin) {
  write_unlock_pin("1234");
  EXPECT_EQ(unlock_pin_value(), "1234");
  auto stored = read_config2_file(test::config2_path(home.path())).value();
  // The PIN is plain in memory and sealed in the file, so this checks the raw stored field.
  EXPECT_TRUE(password_security::looks_sealed(stored.unlock_pin));
  set_map(BUILTIN_OPTION_MAP(), {{"disable-unlock-pin", "Y"}});
  // Disabling hides the PIN and ignores new ones but does not erase it: the cell still holds
  // "1234" after the attempt to write "9".
  EXPECT_EQ(unlock_pin_value(), "");
  write_unlock_pin("9");
  EXPECT_EQ(SHARED_CONFIG2().copy().unlock_pin, "1234");
}

TEST_F(PasswordTest, TemporaryPasswordByOptions) {
  // Only the exact texts "8", "10" and "Y" have an effect. "08", "9" and "10 " with its trailing
  // space fall back to 6 characters, and a lower-case "y" keeps the salt alphabet.
  struct Case {
    std::string length, numeric;
    std::size_t want_len;
    std::string_view alphabet;
  } cases[] = {
      {"", "", 6, SALT_ALPHABET},        {"8", "", 8, SALT_ALPHABET},  {"10", "Y", 10, DIGIT_ALPHABET},
      {"08", "Y", 6, DIGIT_ALPHABET},    {"9", "", 6, SALT_ALPHABET},  {"10 ", "y", 6, SALT_ALPHABET},
  };
  for (const auto& c : cases) {
    write_options({{"temporary-password-length", c.length}, {"allow-numeric-one-time-password", c.numeric}});
    // Each password is random, so several draws make it likelier that a character from the wrong
    // alphabet is caught.
    for (int i = 0; i < 20; ++i) {
      std::string p = generate_temporary_password();
      EXPECT_EQ(p.size(), c.want_len) << c.length;
      EXPECT_EQ(p.find_first_not_of(c.alphabet), std::string::npos) << p;
    }
  }
  const std::string first = current_temporary_password();
  refresh_temporary_password();
  // The last case leaves six characters from 32 symbols, about a billion possibilities, so a
  // repeat by chance is very unlikely.
  EXPECT_NE(current_temporary_password(), first);
}

TEST_F(PasswordTest, ConnectionWindowMayHide) {
  EXPECT_FALSE(connection_window_may_hide());
  write_options({{"approve-mode", "password"}, {"verification-method", "use-permanent-password"}, {"allow-hide-cm", "Y"}});
  EXPECT_TRUE(connection_window_may_hide());
  // The other two options still fit, so the lower-case "y" alone turns the answer to false.
  write_option("allow-hide-cm", "y");
  EXPECT_FALSE(connection_window_may_hide());
}

TEST_F(PasswordTest, DigestOfOwnStorage) {
  auto plain = permanent_password_digest("pw", "s", false);
  EXPECT_EQ(plain.digest, password_salt_sha256("pw", "s"));
  const std::string sealed = password_security::seal_versioned_secret("pw");
  // The flag makes the older sealed form open first, so the digest is that of the plain "pw".
  EXPECT_EQ(permanent_password_digest(sealed, "s", true).digest, password_salt_sha256("pw", "s"));
  ASSERT_TRUE(write_permanent_password("pw"));
  auto [storage, salt] = stored_password_and_salt();
  EXPECT_EQ(permanent_password_digest(storage, salt, false).digest, password_salt_sha256("pw", salt));
  // A hash without a salt is invalid and gives no digest. The last check has neither an own
  // storage nor a preset to draw on.
  EXPECT_FALSE(permanent_password_digest(storage, "", false).digest);
  EXPECT_FALSE(permanent_password_digest("", "s", false).digest);
}

}  // namespace
}  // namespace zvk_common::config
