#pragma once
// Switching sides with a peer: a fresh uuid handed out and remembered per
// peer, the check (and consumption) of a remembered uuid within 10 seconds,
// and the uuid's text forms.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "libs/zvk_common/src/base/guarded.h"
#include "libs/zvk_common/src/ipc_data/payloads.h"

namespace vodozarezuv::ipc {

using Uuid = std::array<std::uint8_t, 16>;
using SwitchClock = std::chrono::steady_clock;

// 16 random bytes with the version nibble 4 and the variant bits 10.
Uuid new_uuid_v4();
// Lower-case 8-4-4-4-12 hexadecimal digits.
std::string uuid_text(const Uuid& uuid);
// The hyphenated form, bare or after "urn:uuid:", in any letter case.
std::optional<Uuid> parse_uuid_text(std::string_view text);

struct SwitchSidesEntry {
  SwitchClock::time_point inserted;
  Uuid uuid{};
  bool consumed = false;
};
using SwitchSidesMap = std::map<std::string, SwitchSidesEntry>;

// Filled by SwitchSidesRequest; nothing here removes its entries.
zvk_common::Guarded<SwitchSidesMap>& SWITCH_SIDES_TABLE();
// Consulted by SwitchSidesUuid; a table of its own, filled by the session side.
zvk_common::Guarded<SwitchSidesMap>& SWITCH_SIDES_CHECK_TABLE();

// An entry lives in the check table for less than this.
inline constexpr auto kSwitchSidesUuidLifetime = std::chrono::seconds(10);

void record_switch_sides_uuid(const std::string& peer_id, const Uuid& uuid,
                              SwitchClock::time_point now = SwitchClock::now());
bool check_switch_sides_uuid(const Uuid& uuid, zvk_common::ipc_data::SwitchUuidAction action,
                             const std::string& peer_id, SwitchClock::time_point now = SwitchClock::now());

// The latency probe of the configured rendezvous servers, on a detached
// thread with this stack; a thread that cannot start is fatal.
inline constexpr std::size_t kProbeThreadStackBytes = 2u << 20;
void start_rendezvous_probe_thread(std::size_t stack_bytes = kProbeThreadStackBytes);

}  // namespace vodozarezuv::ipc
