// Whatever a sealed grant text opens to, reading it never crashes: an
// accepted grant set writes back to a text that reads as the same set, and
// stored content that is no grant set is revoked (both trust fields cleared)
// while a readable one is returned unchanged.
#include <sodium.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "libs/zvk_common/src/config/records.h"
#include "libs/zvk_common/src/config/replace/replace.h"
#include "libs/zvk_common/src/password_security/secrets.h"
#include "src/trusted_devices/storage.h"

namespace {

namespace cfg = zvk_common::config;
namespace sec = zvk_common::password_security;
namespace td = vodozarezuv::trusted_devices;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "trusted_grants: %s\n", what);
  std::abort();
}

// A private home for the Config2 file, made once per process.
void private_home() {
  static bool done = [] {
    static char dir[] = "/tmp/fuzz_trusted_grants_XXXXXX";
    if (!::mkdtemp(dir)) fail("no temporary home");
    ::setenv("HOME", dir, 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return true;
  }();
  (void)done;
}

void check_round_trip(const td::Grants& g) {
  auto again = td::read_grants_json(td::write_grants_json(g));
  if (!again || !(*again == g)) fail("grant set does not read back from its own text");
}

void check_stored(std::string_view plain, const std::optional<td::Grants>& parsed) {
  private_home();
  auto sealed = sec::stored_secret_cipher(cfg::Bytes(plain.begin(), plain.end()), true);
  if (!sealed) fail("sealing failed");
  cfg::Config2 fields;
  fields.trusted_devices_v2 = cfg::TomlValue{"00" + sec::base64_encode(*sealed)};
  if (!cfg::write_trust_fields(fields)) fail("could not store the fields");

  auto read = td::read_trusted_device_grants();
  if (!read) fail("reading stored grants failed");
  auto stored = cfg::read_stored_trust_grants();
  if (!stored) fail("could not read the fields back");
  if (parsed) {
    if (!(*read == *parsed)) fail("readable grants changed on reading");
    if (stored->grants.empty()) fail("readable grants were revoked");
  } else {
    if (!(*read == td::Grants{})) fail("revocation did not give the empty set");
    if (!stored->grants.empty() || !stored->legacy.empty()) fail("revocation left a trust field");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view plain(reinterpret_cast<const char*>(data), size);
  auto parsed = td::read_grants_json(plain);
  if (parsed) check_round_trip(*parsed);
  // The readers of the parts must not crash either.
  (void)td::read_record_json(plain);
  (void)td::read_device_info_json(plain);
  (void)td::read_legacy_devices_json(plain);
  check_stored(plain, parsed);
  return 0;
}
