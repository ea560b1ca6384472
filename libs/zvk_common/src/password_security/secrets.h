#pragma once
// Sealed secrets: "00" + Base64 of (form byte 1, 24-byte nonce, secret box),
// under a key built from this machine's platform UUID.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/config/records.h"
#include "libs/zvk_common/src/base/utf8.h"

namespace zvk_common::password_security {

using Bytes = config::Bytes;

// Sealing never fails; opening gives nothing when neither the machine key nor
// the device public key (retry) opens the bytes.
Bytes seal_secret_bytes(std::string_view plain);
std::optional<Bytes> open_secret_bytes(const Bytes& sealed);
// The combined form.
std::optional<Bytes> stored_secret_cipher(const Bytes& data, bool seal);

struct Unsealed {
  std::string text;
  bool was_sealed = false;
  bool needs_store = false;
};

std::string seal_versioned_secret(std::string_view plain);
Unsealed unseal_versioned_secret(std::string_view stored, std::string_view expected_version = "00");
std::string reseal_if_changed(std::string_view plain, std::string_view stored);

// "00" + Base64 of 16 bytes or more.
bool looks_sealed(std::string_view text);

// Key material: the machine UID text, or the device public key.
std::string machine_uid_bytes();

// Attempts of the one-time platform UUID read: 16 for "root", else 8.
int machine_uid_attempts(std::string_view user_name);

// Runs /usr/sbin/ioreg through the tool runner and parses IOPlatformUUID.
Result<std::string> query_platform_uuid();

// Strict standard Base64 (canonical, "=" fill, no blanks).
std::optional<Bytes> base64_decode(std::string_view text);
std::string base64_encode(const Bytes& bytes);
std::string base64_encode(std::string_view bytes);

// UTF-8 with invalid sequences replaced by U+FFFD.
using zvk_common::utf8_lossy;

}  // namespace zvk_common::password_security

namespace zvk_common::config {
using password_security::reseal_if_changed;
using password_security::seal_versioned_secret;
using password_security::stored_secret_cipher;
using password_security::unseal_versioned_secret;
using password_security::Unsealed;
}  // namespace zvk_common::config
