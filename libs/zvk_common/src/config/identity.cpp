/*
 * Supplies the device id, the signing key pair and the key-confirmed flag, creating the first two
 * when the config has none. An id comes from the shared config, else from the host name or a
 * network card's hardware address, and is then stored. The key pair goes through its own cache,
 * then the config file, then fresh generation. Setters write the file inside the SHARED_CONFIG
 * lock and only when the value changes, so memory and file are updated together.
 */
#include "libs/zvk_common/src/config/identity.h"

#include <sodium.h>

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "libs/platform/posix/netif.h"
#include "libs/platform/posix/system.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/config/store.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/password_security/secrets.h"

namespace zvk_common::config {

namespace {

constexpr const char* kTarget = "zvk_common::config";

// The system host name; it must be UTF-8.
std::expected<std::string, std::string> host_name_checked() {
  char buf[256] = {};
  // One byte is held back so that a cut-off name still ends in a zero.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::unexpected(IoError::last_os_error().text());
  std::string name(buf);
  if (password_security::utf8_lossy(name) != name) return std::unexpected(std::string("invalid UTF-8 host name"));
  return name;
}

}  // namespace

Guarded<std::optional<KeyPair>>& KEY_PAIR_CACHE() {
  // Allocated and never freed, so it stays usable while other statics are being destroyed at exit.
  static auto& cache = *new Guarded<std::optional<KeyPair>>("KEY_PAIR_CACHE lock is poisoned");
  return cache;
}

// Keeps the low 29 bits of the address: five bits of the third byte and the last three bytes
// whole. For 00:11:e5:44:55:66, 0xE5 & 0x1F is 5, and 5 << 24 plus 0x445566 gives 88364390.
std::string id_from_hardware_address(const std::uint8_t (&mac)[6]) {
  std::uint32_t n = (static_cast<std::uint32_t>(mac[2] & 0x1F) << 24) | (static_cast<std::uint32_t>(mac[3]) << 16) |
                    (static_cast<std::uint32_t>(mac[4]) << 8) | mac[5];
  return std::to_string(n);
}

std::optional<std::string> hardware_address_id(const std::vector<platform::LinkLayerRecord>& records) {
  for (const auto& r : records) {
    if (r.addr_len == 0) continue;
    // Equality is refused too: a 6-byte name and a 6-byte address do not pass in a 12-byte area.
    if (r.name_len + r.addr_len >= r.data_area) continue;
    // Six bytes are copied whatever addr_len says, so a shorter address needs this bound as well.
    if (r.name_len + 6 > r.data_area || r.name_len + 6 > r.data.size()) continue;
    std::uint8_t mac[6];
    std::copy_n(r.data.begin() + static_cast<std::ptrdiff_t>(r.name_len), 6, mac);
    if (std::all_of(std::begin(mac), std::end(mac), [](std::uint8_t b) { return b == 0; })) continue;
    std::string id = id_from_hardware_address(mac);
    LOG_INFO(kTarget, "Generated id {}", id);
    return id;
  }
  return std::nullopt;
}

std::optional<std::string> mac_based_device_id() {
  auto records = platform::link_layer_records();
  if (!records) return std::nullopt;
  return hardware_address_id(*records);
}

std::optional<std::string> generate_device_id() {
  if (builtin_option_value("allow-hostname-as-id") != "Y") return mac_based_device_id();
  auto name = host_name_checked();
  if (!name) {
    LOG_WARN(kTarget, "Failed to get hostname, \"{}\", fallback to auto id", name.error());
    return mac_based_device_id();
  }
  std::string id = *name;
  std::replace(id.begin(), id.end(), ' ', '-');
  return id;
}

std::string device_id() {
  std::string id = SHARED_CONFIG().read([](const Config& c) { return c.id; });
  if (!id.empty()) return id;
  auto fresh = generate_device_id();
  // Without an id nothing is stored, so a later call tries again.
  if (!fresh) return {};
  write_device_id(*fresh);
  return *fresh;
}

void write_device_id(const std::string& id) {
  SHARED_CONFIG().write([&](Config& c) {
    if (id == c.id) return;
    c.id = id;
    store_config(c);
  });
}

KeyPair device_key_pair() {
  return KEY_PAIR_CACHE().with([](std::optional<KeyPair>& cache) {
    if (cache) return *cache;
    Config file = load_main_config_file();
    // The secret key alone decides whether the file holds a pair.
    if (!file.key_pair.secret_key.empty()) {
      cache = file.key_pair;
      return *cache;
    }
    LOG_INFO(kTarget, "Generated new keypair for id: {}", file.id);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    KeyPair pair{Bytes(sk, sk + sizeof sk), Bytes(pk, pk + sizeof pk)};
    sodium_memzero(sk, sizeof sk);
    // The store takes SHARED_CONFIG, which a caller of ours may hold; it runs
    // on its own thread so that we never wait for it here.
    try {
      // The pair is captured by value because the detached thread can outlive this call. Its body
      // catches everything, since an exception leaving a thread ends the process.
      std::thread([pair] {
        try {
          SHARED_CONFIG().write([&](Config& c) {
            c.key_pair = pair;
            store_config(c);
          });
        } catch (...) {
          LOG_ERROR(kTarget, "Failed to store the key pair: {}", exception_text(std::current_exception()));
        }
      }).detach();
    } catch (const std::system_error& e) {
      LOG_ERROR(kTarget, "Failed to start key pair store thread: {}", e.what());
    }
    // Set without waiting for the store, so later calls in this process get the same pair.
    cache = pair;
    return pair;
  });
}

bool key_confirmed_flag() {
  return SHARED_CONFIG().read([](const Config& c) { return c.key_confirmed; });
}

void write_key_confirmed(bool flag) {
  SHARED_CONFIG().write([&](Config& c) {
    if (flag == c.key_confirmed) return;
    c.key_confirmed = flag;
    // Confirmations are dropped only when the flag goes from true to false.
    if (!flag) c.keys_confirmed.clear();
    store_config(c);
  });
}

}  // namespace zvk_common::config
