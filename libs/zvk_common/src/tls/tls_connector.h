#pragma once
// One connector factory per TLS kind: it makes the client configuration that
// a connection of that kind is set up with. Tests replace a factory to make
// the kind fail on purpose.

#include <functional>

#include "libs/platform/apple/tls/platform_tls.h"
#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/tls/tls_choice.h"

namespace zvk_common::tls {

using platform::apple::TlsClientConfigPtr;
using TlsConnectorFactory = std::function<Result<TlsClientConfigPtr>(bool accept_invalid)>;

// BuiltinTls: the embedded public roots plus the system roots.
// PlatformTls: the platform TLS (system roots only).
// Plain has no connector and gives an error.
Result<TlsClientConfigPtr> make_tls_connector(TlsType kind, bool accept_invalid);

// Replaces the factory of one kind while it lives. For tests.
class ScopedTlsConnectorFactory {
 public:
  ScopedTlsConnectorFactory(TlsType kind, TlsConnectorFactory factory);
  ~ScopedTlsConnectorFactory();
  ScopedTlsConnectorFactory(const ScopedTlsConnectorFactory&) = delete;
  ScopedTlsConnectorFactory& operator=(const ScopedTlsConnectorFactory&) = delete;

 private:
  TlsType kind_;
  TlsConnectorFactory previous_;
};

}  // namespace zvk_common::tls
