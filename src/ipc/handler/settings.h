#pragma once
// Configuration values by name (Data::Config): reads of the device id, salt,
// passwords, PIN, key fingerprint and servers, and the writes that keep the
// trusted-device grants consistent with a new password or salt.

#include <optional>
#include <span>
#include <string>

#include "libs/zvk_common/src/base/error.h"

namespace vodozarezuv::ipc {

// True unless the application name is exactly the stock "Norvanta".
bool is_custom_client();
std::string bool_text(bool value);
// Lower-case hexadecimal digits in groups of four separated by one blank.
std::string public_key_fingerprint(std::span<const std::uint8_t> bytes);

// The reply value of a read by name; none for names that are not listed.
std::optional<std::string> config_value_by_name(const std::string& name);

// Whether storing this password would change what a login is checked against.
bool permanent_password_would_change(const std::string& password);

// Blocking work. The change flag is the handler's own test; when it is set and
// trust credentials exist, the authentication scope must agree before
// anything is written. A change revokes every grant before the secret changes
// and binds a fresh set to the new scope afterwards.
zvk_common::Result<bool> set_permanent_password_task(const std::string& password, bool changed);
zvk_common::Result<void> set_salt_task(const std::string& salt, bool changed);

}  // namespace vodozarezuv::ipc
