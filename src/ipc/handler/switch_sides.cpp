/*
 * Creates, prints and parses 16-byte uuids, and keeps them per peer in two locked tables.
 * Recording writes to one table and checking looks in the other, so a uuid recorded here does not
 * by itself pass the check. Each table operation runs whole inside the lock, and both take the
 * current time as an argument, which lets a caller fix the clock. The probe launcher is
 * independent of the uuids and ends the process if its thread cannot start.
 */
#include "src/ipc/handler/switch_sides.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "src/common/detached_thread.h"
#include "src/common/server_probe.h"

namespace vodozarezuv::ipc {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kUrnPrefix = "urn:uuid:";
// Where the hyphens of the 36-character form stand.
constexpr bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// The value 0 to 15, or -1 for other characters; callers must test for -1 before shifting the
// result into a byte.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Uuid new_uuid_v4() {
  Uuid u;
  randombytes_buf(u.data(), u.size());
  // The low four random bits stay and the high four become the version: 0xab turns into 0x4b.
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x40);
  // Six random bits stay below the variant bits: 0xff turns into 0xbf.
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);
  return u;
}

std::string uuid_text(const Uuid& uuid) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Byte indexes, not text positions: hyphens before bytes 4, 6, 8 and 10 land at characters 8,
    // 13, 18 and 23, where the parser expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHexDigits[uuid[i] >> 4];
    out += kHexDigits[uuid[i] & 0x0f];
  }
  return out;
}

std::optional<Uuid> parse_uuid_text(std::string_view text) {
  // The prefix is dropped only when exactly 36 characters follow it, 45 in all; other lengths fail
  // the next test.
  if (text.size() == kUrnPrefix.size() + 36 && equals_ignoring_ascii_case(text.substr(0, kUrnPrefix.size()), kUrnPrefix))
    text.remove_prefix(kUrnPrefix.size());
  if (text.size() != 36) return std::nullopt;
  Uuid u{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    // Counts digits without hyphens, so 32 digits fill exactly 16 bytes. The even digit is the
    // high half: "4f" stores 0x40, then 0x4f.
    u[nibble / 2] = static_cast<std::uint8_t>(u[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
    ++nibble;
  }
  return u;
}

zvk_common::Guarded<SwitchSidesMap>& SWITCH_SIDES_TABLE() {
  static auto& t = *new zvk_common::Guarded<SwitchSidesMap>("SWITCH_SIDES_TABLE lock is poisoned");
  return t;
}

zvk_common::Guarded<SwitchSidesMap>& SWITCH_SIDES_CHECK_TABLE() {
  static auto& t = *new zvk_common::Guarded<SwitchSidesMap>("SWITCH_SIDES_CHECK_TABLE lock is poisoned");
  return t;
}

void record_switch_sides_uuid(const std::string& peer_id, const Uuid& uuid, SwitchClock::time_point now) {
  // A newer uuid for the same peer replaces the older one and starts unconsumed.
  SWITCH_SIDES_TABLE().with([&](SwitchSidesMap& table) { table[peer_id] = SwitchSidesEntry{now, uuid, false}; });
}

bool check_switch_sides_uuid(const Uuid& uuid, zvk_common::ipc_data::SwitchUuidAction action,
                             const std::string& peer_id, SwitchClock::time_point now) {
  return SWITCH_SIDES_CHECK_TABLE().with([&](SwitchSidesMap& table) {
    // Drops the stale entries of all peers before the lookup; an entry aged exactly 10 seconds is
    // already gone.
    std::erase_if(table, [&](const auto& item) { return now - item.second.inserted >= kSwitchSidesUuidLifetime; });
    auto it = table.find(peer_id);
    if (it == table.end() || it->second.uuid != uuid || it->second.consumed) return false;
    // The test and this mark share one lock, so two concurrent consumers cannot both succeed. The
    // entry stays until it expires, and until then further checks of it fail.
    if (action == zvk_common::ipc_data::SwitchUuidAction::Consume) it->second.consumed = true;
    return true;
  });
}

void start_rendezvous_probe_thread(std::size_t stack_bytes) {
  if (!common::spawn_detached_thread(common::probe_rendezvous_servers, stack_bytes)) {
    std::fprintf(stderr, "fatal: failed to spawn thread\n");
    std::fflush(stderr);
    std::abort();
  }
}

}  // namespace vodozarezuv::ipc
