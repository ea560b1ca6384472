#include "src/ipc/handler/sync.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "libs/zvk_common/src/config/replace/replace.h"
#include "libs/zvk_common/src/config/store.h"
#include "libs/zvk_common/src/ipc_data/data.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "src/trusted_devices/authority.h"
#include "src/trusted_devices/storage.h"

namespace vodozarezuv::ipc {

namespace cfg = zvk_common::config;

namespace {

// The text a worker wrote last, with what it was made from. The worker's
// trust fields change only when it parses the file afresh, which its count
// of parses tells, or when the file is gone and they are empty.
struct LastConfig2Text {
  bool valid = false;
  std::uint64_t generation = 0;  // writes of the in-memory record
  std::uint64_t parses = 0;      // this worker's parses of the file
  bool no_trust_fields = false;
  std::string text;
};

// Larger texts are written afresh each time rather than kept by every worker.
constexpr std::size_t kLargestKeptText = 64 << 10;

}  // namespace

// Written straight from the record in memory, with no copy of it.
zvk_common::Result<void> write_synced_config2_json(std::string& out) {
  out.clear();
  return cfg::SHARED_CONFIG2().read_with_generation(
      [&out](const cfg::Config2& in_memory, std::uint64_t generation) -> zvk_common::Result<void> {
        auto from_file = cfg::load_config2_trust_fields_strict(cfg::config_file_for_suffix("2"));
        if (!from_file) return std::unexpected(from_file.error());
        const std::uint64_t parses = cfg::trust_field_parses();
        const bool no_trust_fields = from_file->trusted_devices.empty() && !from_file->trusted_devices_v2;
        // The text follows from the record and the file's trust fields alone:
        // with neither changed since this worker's last read, it is the same.
        thread_local LastConfig2Text last;
        if (last.valid && last.generation == generation && last.parses == parses &&
            last.no_trust_fields == no_trust_fields) {
          out.append(last.text);
          return {};
        }
        last.valid = false;
        zvk_common::ipc_data::write_config2_json(in_memory, from_file->trusted_devices,
                                                 from_file->trusted_devices_v2, out);
        if (out.size() > kLargestKeptText) {
          last = LastConfig2Text{};
          return {};
        }
        last.text.assign(out);
        last.generation = generation;
        last.parses = parses;
        last.no_trust_fields = no_trust_fields;
        last.valid = true;
        return {};
      });
}

zvk_common::Result<void> store_synced_config(cfg::Config config, cfg::Config2 config2) {
  // Held to the end, so no management command sees the records replaced but
  // the trust fields not yet written.
  auto storage = trusted_devices::lock_trusted_device_storage();
  if (!storage) return std::unexpected(zvk_common::Error{storage.error().text()});
  cfg::replace_config(std::move(config));
  cfg::replace_config2(cfg::clone_config2_record(config2));
  // Memory holds the records either way; a write that did not reach the files
  // is not answered as stored (the store logged why).
  if (cfg::config_store_pending() || cfg::config2_store_pending())
    return std::unexpected(zvk_common::Error{"Failed to store configuration"});
  // The received trust fields were sealed under some scope; they are stored
  // only while the settings now in force agree in memory and on disk.
  if (auto scope = trusted_devices::trusted_device_auth_scope(); !scope)
    return std::unexpected(zvk_common::Error{scope.error().text()});
  return cfg::write_trust_fields(config2);
}

}  // namespace vodozarezuv::ipc
