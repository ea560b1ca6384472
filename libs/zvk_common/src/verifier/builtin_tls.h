#pragma once
// The client configuration of the built-in TLS: a copy of the public web-PKI
// roots embedded at build time plus the roots the system trusts, read afresh
// on every call so that a change of the system's roots takes effect at the
// next connection.

#include <cstddef>

#include "libs/platform/apple/tls/platform_tls.h"
#include "libs/zvk_common/src/base/error.h"

namespace zvk_common::verifier {

using platform::apple::TlsClientConfigPtr;

// accept_invalid: a configuration that accepts any certificate (never fails).
Result<TlsClientConfigPtr> builtin_tls_client_config(bool accept_invalid);

// How many certificates the embedded public root set holds.
std::size_t builtin_public_root_count();

}  // namespace zvk_common::verifier
