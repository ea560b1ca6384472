#include "libs/platform/apple/bundle.h"

#include <cstdint>
#include <mutex>
#include <utility>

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

// The valid sequence at p is n bytes long (n > 0); an invalid one gives 0 and
// the length of its maximal valid prefix (at least 1), which one U+FFFD replaces.
std::pair<std::size_t, std::size_t> utf8_sequence(const unsigned char* p, std::size_t left) {
  unsigned char c = p[0];
  if (c < 0x80) return {1, 0};
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if (c == 0xED) n = 3, hi = 0x9F;
  else if (c >= 0xE1 && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else return {0, 1};
  for (std::size_t i = 1; i < n; ++i) {
    bool ok = i < left && p[i] >= (i == 1 ? lo : 0x80) && p[i] <= (i == 1 ? hi : 0xBF);
    if (!ok) return {0, i};
  }
  return {n, 0};
}

}  // namespace

std::string utf8_lossy(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto [n, broken] = utf8_sequence(p + i, bytes.size() - i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += broken;
      continue;
    }
    out.append(bytes, i, n);
    i += n;
  }
  return out;
}

std::optional<std::string> main_bundle_identifier() {
  auto& s = bundle_state();
  std::lock_guard lock(s.mutex);
  if (!s.identifier) return std::nullopt;
  return utf8_lossy(*s.identifier);
}

ScopedMainBundleIdentifier::ScopedMainBundleIdentifier(std::string raw_identifier) {
  auto& s = bundle_state();
  std::lock_guard lock(s.mutex);
  previous_ = std::move(s.identifier);
  s.identifier = std::move(raw_identifier);
}

ScopedMainBundleIdentifier::~ScopedMainBundleIdentifier() {
  auto& s = bundle_state();
  std::lock_guard lock(s.mutex);
  s.identifier = std::move(previous_);
}

}  // namespace platform::apple
