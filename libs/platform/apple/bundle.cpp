/*
 * Keeps one optional identifier behind a mutex; scoped objects swap it in and out, and readers get
 * a UTF-8 copy converted at each read.
 */
#include "libs/platform/apple/bundle.h"

#include <cstdint>
#include <mutex>
#include <utility>

#include "libs/platform/posix/utf8.h"

namespace platform::apple {

namespace {

struct BundleState {
  std::mutex mutex;
  std::optional<std::string> identifier;  // none: not inside a bundle
};

BundleState& bundle_state() {
  static BundleState& s = *new BundleState();
  return s;
}

}  // namespace

std::optional<std::string> main_bundle_identifier() {
  auto& s = bundle_state();
  std::lock_guard lock(s.mutex);
  if (!s.identifier) return std::nullopt;
  return platform::utf8_lossy(*s.identifier);
}

ScopedMainBundleIdentifier::ScopedMainBundleIdentifier(std::string raw_identifier) {
  auto& s = bundle_state();
  std::lock_guard lock(s.mutex);
  // The old value is kept for the destructor to put back. Nested objects must therefore end in
  // reverse order, or an outdated identifier returns.
  previous_ = std::move(s.identifier);
  s.identifier = std::move(raw_identifier);
}

ScopedMainBundleIdentifier::~ScopedMainBundleIdentifier() {
  auto& s = bundle_state();
  std::lock_guard lock(s.mutex);
  s.identifier = std::move(previous_);
}

}  // namespace platform::apple
