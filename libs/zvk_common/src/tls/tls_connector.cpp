/*
 * Hands out TLS client configurations through one replaceable factory per kind. The factories sit
 * in a single locked, process-wide record that make_tls_connector reads and
 * ScopedTlsConnectorFactory swaps.
 */
#include "libs/zvk_common/src/tls/tls_connector.h"

#include "libs/zvk_common/src/base/guarded.h"
#include "libs/zvk_common/src/verifier/builtin_tls.h"

namespace zvk_common::tls {
namespace {

Result<TlsClientConfigPtr> platform_connector(bool accept_invalid) {
  auto config = platform::apple::platform_tls_client_config(accept_invalid);
  if (!config) return fail(config.error());
  return *config;
}

struct Factories {
  TlsConnectorFactory builtin = verifier::builtin_tls_client_config;
  TlsConnectorFactory platform = platform_connector;
  // Every kind but PlatformTls maps to builtin, so make_tls_connector has to refuse Plain before
  // it gets here.
  TlsConnectorFactory& of(TlsType kind) { return kind == TlsType::PlatformTls ? platform : builtin; }
};

Guarded<Factories>& factories() {
  static Guarded<Factories>& f = *new Guarded<Factories>("TLS connector factory lock is poisoned");
  return f;
}

}  // namespace

Result<TlsClientConfigPtr> make_tls_connector(TlsType kind, bool accept_invalid) {
  if (kind == TlsType::Plain) return fail("no TLS connector for plain connections");
  // Copied out so that the factory runs without the lock.
  TlsConnectorFactory factory = factories().with([&](Factories& f) { return f.of(kind); });
  return factory(accept_invalid);
}

ScopedTlsConnectorFactory::ScopedTlsConnectorFactory(TlsType kind, TlsConnectorFactory factory) : kind_(kind) {
  // Swapped under one lock, so no caller sees a kind without a factory.
  previous_ = factories().with([&](Factories& f) { return std::exchange(f.of(kind_), std::move(factory)); });
}

// Puts back what the constructor found, so nested replacements of one kind must end in reverse
// order.
ScopedTlsConnectorFactory::~ScopedTlsConnectorFactory() {
  factories().with([&](Factories& f) { f.of(kind_) = std::move(previous_); });
}

}  // namespace zvk_common::tls
