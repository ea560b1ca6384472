// Random text must never crash the readers of the release signature file and
// the update metadata, and no text can pass verification without a signature
// from the trusted key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/updater/release/address.h"
#include "src/updater/release/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vodozarezuv::updater::release;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)read_update_signature(input);
  (void)read_update_metadata(input);

  UpdateExpectations e;
  e.display_version = "1.2.3";
  e.release_id = "v1.2.3";
  e.wanted = this_machine_artifact();
  e.package_id = "norvanta";
  e.download_prefix = release_download_prefix(builtin_release_trust().release_host, "v1.2.3");
  // The input as signature file over a fixed metadata, and as metadata under
  // a fixed, well-formed but wrong signature.
  static const std::string kSignature =
      R"({"schema_version":1,"algorithm":"ed25519","key_id":"norvanta-2026-k01","signature":")" +
      std::string(86, 'A') + "==\"}";
  if (verify_update_metadata("{}", input, e) || verify_update_metadata(input, kSignature, e)) std::abort();
  return 0;
}
