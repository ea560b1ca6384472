// Handler round trips that reach the desktop side and the trusted devices: a
// HwCodecConfig read of a 32-codec record and a TrustedDeviceManagement List
// of 100 grants, each beside a raw Unix-socket exchange of the same request
// and reply bytes. Goal: the read within 2x of its raw exchange; the List
// (sealed storage opened, scope computed from memory and files) is reported.
//
// What the List's milliseconds are: CPU work of the request itself, done on
// the handler's blocking pool, which is why this thread's CPU time shows
// little of it; nothing waits on a lock, a timer or a short write. Under the
// storage lock it reads the grants afresh from the configuration file that
// holds them, whose sealed grant text is about 31 KB for 100 grants: four
// strict loads of that file (the stored-grants check, the scope's own read of
// the file's options, the grant read and the stored-grants check that follows
// it), each a full TOML parse, and most of the time; then one Base64 decode,
// one decryption and one JSON read of the grant set, the scope digests and
// the reply text.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/handler_support.h"
#include "libs/glimsa/src/common/hwcodec/hwcodec.h"
#include "libs/zvk_common/src/config/permanent_password/password.h"
#include "src/trusted_devices/authority.h"
#include "src/trusted_devices/storage.h"

namespace {

using namespace handler_bench;
namespace data = zvk_common::ipc_data::data;
namespace hw = glimsa::common::hwcodec;
namespace td = vodozarezuv::trusted_devices;

Data hwcodec_read() { return Data{data::HwCodecConfig{}}; }
Data trusted_list() { return Data{data::TrustedDeviceManagement{}}; }

void seed() {
  static bool done = [] {
    private_home();
    hw::HwCodecConfig config;
    config.signature = 0x0123456789abcdefULL;
    for (int i = 0; i < 32; ++i) {
      hw::CodecInfo c;
      c.name = "codec-" + std::to_string(i);
      c.format = static_cast<hw::VideoCodecKind>(i % 5);
      c.priority = i - 16;
      c.hwdevice = hw::HwDeviceKind::VideoToolbox;
      (i % 2 ? config.ram_decode : config.ram_encode).push_back(std::move(c));
    }
    hw::apply_hwcodec_config_json(hw::write_hwcodec_config_compact(config));

    (void)zvk_common::config::salt_or_new();
    auto guard = td::lock_trusted_device_storage();
    auto scope = td::trusted_device_auth_scope();
    if (!guard || !scope) std::abort();
    td::Grants grants;
    if (!td::reset_grants(grants, scope->digest)) std::abort();
    const std::int64_t now = td::current_time_ms();
    for (int i = 0; i < 100; ++i) {
      td::Record r;
      r.verifier.fill(static_cast<std::uint8_t>(i));
      r.verifier[0] = 0xa5;
      r.info = td::DeviceInfo{now - i, now + td::kMsPerDay, "id-" + std::to_string(i), "Device " + std::to_string(i),
                              "Mac OS"};
      grants.records.push_back(std::move(r));
    }
    if (!td::write_trusted_device_grants(grants)) std::abort();
    return true;
  }();
  (void)done;
}

[[maybe_unused]] const bool registered =
    register_pair("HwCodecConfig32", seed, hwcodec_read) && register_pair("TrustedList100", seed, trusted_list);

}  // namespace

BENCHMARK_MAIN();
