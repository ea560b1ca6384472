#pragma once
// The host's configuration records. Field order is declaration order: the
// TOML and JSON writers follow it.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "libs/zvk_common/src/base/secret_bytes.h"

namespace zvk_common::config {

using Bytes = std::vector<std::uint8_t>;
using StringMap = std::unordered_map<std::string, std::string>;

// A TOML value exactly as a file held it (the `trusted_devices_v2` field keeps
// whatever the file has until a store drops it).
struct TomlValue {
  // A date, time or date-time, kept as its TOML text.
  struct DateTime {
    std::string text;
    bool operator==(const DateTime&) const = default;
  };
  using Array = std::vector<TomlValue>;
  using Table = std::map<std::string, TomlValue>;
  std::variant<std::string, std::int64_t, double, bool, DateTime, Array, Table> value;

  bool is_string() const { return std::holds_alternative<std::string>(value); }
  const std::string* as_string() const { return std::get_if<std::string>(&value); }
  bool operator==(const TomlValue&) const = default;
};

struct KeyPair {
  SecretBytes secret_key;  // 64 bytes when set (seed followed by public key)
  Bytes public_key;  // 32 bytes when set
  bool operator==(const KeyPair&) const = default;
};

struct Config {
  std::string id;        // plain in memory, never written to the file
  std::string enc_id;    // the id in sealed form
  std::string password;  // permanent-password storage text
  std::string salt;
  KeyPair key_pair;
  bool key_confirmed = false;
  std::unordered_map<std::string, bool> keys_confirmed;
  bool operator==(const Config&) const = default;
};

struct Socks5Server {
  std::string proxy;
  std::string username;
  std::string password;  // plain in memory, sealed on disk
  bool operator==(const Socks5Server&) const = default;
};

struct Config2 {
  std::string rendezvous_server;
  std::int32_t nat_type = 0;
  std::int32_t serial = 0;
  std::string unlock_pin;  // plain in memory, sealed on disk
  std::string trusted_devices;
  std::optional<TomlValue> trusted_devices_v2;
  std::optional<Socks5Server> socks;
  StringMap options;
  bool operator==(const Config2&) const = default;
};

}  // namespace zvk_common::config
