#pragma once
// Records the kind and accept flag of every TLS configuration the code under
// test asks for, while the real configurations still serve the connection.

#include <string>
#include <vector>

#include "libs/platform/apple/tls/platform_tls.h"
#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/tls/tls_connector.h"
#include "libs/zvk_common/src/verifier/builtin_tls.h"

namespace zvk_testing::proxies {

// "Builtin" or "Platform", with "+accept" when invalid certificates were to
// be accepted, in the order asked for.
class AttemptLog {
 public:
  AttemptLog()
      : builtin_(zvk_common::tls::TlsType::BuiltinTls,
                 [this](bool accept) {
                   attempts.push_back(std::string("Builtin") + (accept ? "+accept" : ""));
                   return zvk_common::verifier::builtin_tls_client_config(accept);
                 }),
        platform_(zvk_common::tls::TlsType::PlatformTls,
                  [this](bool accept) -> zvk_common::Result<zvk_common::tls::TlsClientConfigPtr> {
                    attempts.push_back(std::string("Platform") + (accept ? "+accept" : ""));
                    auto c = platform::apple::platform_tls_client_config(accept);
                    if (!c) return zvk_common::fail(c.error());
                    return *c;
                  }) {}
  std::vector<std::string> attempts;

 private:
  zvk_common::tls::ScopedTlsConnectorFactory builtin_;
  zvk_common::tls::ScopedTlsConnectorFactory platform_;
};

}  // namespace zvk_testing::proxies
