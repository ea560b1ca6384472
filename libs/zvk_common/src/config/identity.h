#pragma once
// The device id and the device's Ed25519 key pair.

#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "libs/platform/posix/netif.h"
#include "libs/zvk_common/src/base/guarded.h"
#include "libs/zvk_common/src/config/records.h"

namespace zvk_common::config {

// The process-wide copy of the device key pair. Never wait for SHARED_CONFIG
// while holding it.
Guarded<std::optional<KeyPair>>& KEY_PAIR_CACHE();

std::string device_id();
void write_device_id(const std::string& id);
std::optional<std::string> generate_device_id();
std::optional<std::string> mac_based_device_id();

// The first usable hardware address of the records gives the id.
std::optional<std::string> hardware_address_id(const std::vector<platform::LinkLayerRecord>& records);

// The id of one six-byte hardware address.
std::string id_from_hardware_address(const std::uint8_t (&mac)[6]);

KeyPair device_key_pair();
bool key_confirmed_flag();
void write_key_confirmed(bool flag);

}  // namespace zvk_common::config
