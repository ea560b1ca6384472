#pragma once
// The TLS kind, and whether invalid certificates had to be accepted, that last
// worked for a server. Every TLS user starts from what is remembered here, so
// a network where one stack fails does not pay the failing attempts again.

#include <optional>
#include <string>
#include <string_view>

namespace zvk_common::tls {

enum class TlsType { Plain, PlatformTls, BuiltinTls };

std::string_view tls_type_name(TlsType type);  // "Plain", "PlatformTls", "BuiltinTls"

// "ws://..." and "http://..." (case-sensitive) never use TLS.
bool is_plain_url(std::string_view url);

// The host text of the URL (with its port when written, case as written),
// without scheme, user information, path or query.
std::string tls_cache_key_of_url(std::string_view url);

// Plain for a plain URL; the remembered kind, or nullopt when none.
std::optional<TlsType> cached_tls_type(std::string_view url);

// False unless the option allow-insecure-tls-fallback is exactly "Y" (read on
// every call) and the URL is not plain; then the remembered flag, or nullopt
// when nothing is remembered (the caller may then try accepting).
std::optional<bool> cached_accept_invalid_cert(std::string_view url);

// Remembers the choice after a success; plain URLs are not stored.
void store_tls_choice(std::string_view url, TlsType type, bool accept_invalid);

// Forgets every choice (after allow-insecure-tls-fallback changed).
void clear_tls_choice_cache();

}  // namespace zvk_common::tls
