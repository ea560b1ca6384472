#pragma once
// Shared pieces of the trusted-device tests: a fixed wall clock, records and
// the trust fields as the Config2 file holds them.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/records.h"
#include "libs/zvk_common/src/config/replace/replace.h"
#include "libs/zvk_common/src/config/store.h"
#include "libs/zvk_common/src/config/test_paths.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/password_security/secrets.h"
#include "src/trusted_devices/storage.h"

namespace vodozarezuv::trusted_devices::test {

namespace cfg = zvk_common::config;

// 2026-01-01T00:00:00Z.
inline constexpr std::int64_t kNow = 1'767'225'600'000;

inline std::int64_t& fixed_now() {
  static std::int64_t now = kNow;
  return now;
}

// A temporary home with the wall clock fixed at kNow and fresh in-memory
// records, so that cases of one process do not see each other's settings.
class TrustHome {
 public:
  TrustHome() {
    cfg::SHARED_CONFIG().write([](cfg::Config& c) { c = cfg::Config{}; });
    cfg::SHARED_CONFIG2().write([](cfg::Config2& c) { c = cfg::Config2{}; });
    fixed_now() = kNow;
    set_wall_clock([] { return fixed_now(); });
  }
  ~TrustHome() { set_wall_clock(nullptr); }
  const std::string& path() const { return home_.path(); }
  std::string config2_path() const { return cfg::test::config2_path(home_.path()); }
  std::string config_path() const { return cfg::test::config_path(home_.path()); }

 private:
  zvk_testing::TempHome home_;
};

inline Digest filled(std::uint8_t v) {
  Digest d;
  d.fill(v);
  return d;
}

inline Record record(std::uint8_t verifier, std::int64_t time, std::optional<std::int64_t> expires_at,
                     bool legacy = false, std::string id = "dev") {
  Record r;
  r.verifier = filled(verifier);
  r.info = DeviceInfo{time, expires_at, std::move(id), "name", "mac"};
  r.legacy = legacy;
  return r;
}

// The two trust fields exactly as the file holds them.
struct FileTrust {
  std::string legacy;
  std::optional<cfg::TomlValue> grants;
};
inline FileTrust file_trust() {
  auto c = cfg::read_config2_file(cfg::config_file_for_suffix("2"));
  if (!c && c.error().not_found()) return {};
  EXPECT_TRUE(c) << c.error().text();
  if (!c) return {};
  return {c->trusted_devices, c->trusted_devices_v2};
}

inline void put_trust_fields(std::string legacy, std::optional<std::string> grants) {
  cfg::Config2 record;
  record.trusted_devices = std::move(legacy);
  if (grants) record.trusted_devices_v2 = cfg::TomlValue{std::move(*grants)};
  auto w = cfg::write_trust_fields(record);
  ASSERT_TRUE(w) << w.error().text();
}

// "00" + Base64 of any plain text sealed, as the grant set and the legacy
// list are stored.
inline std::string seal_text(std::string_view plain) {
  auto sealed = zvk_common::password_security::stored_secret_cipher(cfg::Bytes(plain.begin(), plain.end()), true);
  EXPECT_TRUE(sealed);
  return "00" + zvk_common::password_security::base64_encode(*sealed);
}

inline void store(const Grants& g) {
  auto w = write_trusted_device_grants(g);
  ASSERT_TRUE(w) << w.error().full_text();
}

// The grant set the file holds, opened without any of the reading side
// effects.
inline std::optional<Grants> file_grants() {
  auto t = file_trust();
  if (!t.grants || !t.grants->as_string()) return std::nullopt;
  const std::string& text = *t.grants->as_string();
  auto sealed = zvk_common::password_security::base64_decode(std::string_view(text).substr(2));
  if (!sealed) return std::nullopt;
  auto plain = zvk_common::password_security::stored_secret_cipher(*sealed, false);
  if (!plain) return std::nullopt;
  return read_grants_json(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
}

// The records of this module (the configuration store logs on its own).
inline std::vector<zvk_common::log::Record> trust_records(const zvk_common::log::Capture& capture) {
  std::vector<zvk_common::log::Record> out;
  for (auto& r : capture.records())
    if (r.target.starts_with("vodozarezuv::trusted_devices")) out.push_back(std::move(r));
  return out;
}

}  // namespace vodozarezuv::trusted_devices::test

namespace vodozarezuv::trusted_devices::test {

// Poisons the storage lock the way a failed holder would.
inline void poison_storage_lock() {
  try {
    auto guard = lock_trusted_device_storage();
    ASSERT_TRUE(guard);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_FALSE(lock_trusted_device_storage());
}

// The stored trusted_devices_v2 text.
inline std::string stored_grant_text() {
  auto t = file_trust();
  return t.grants && t.grants->as_string() ? *t.grants->as_string() : std::string();
}

}  // namespace vodozarezuv::trusted_devices::test
