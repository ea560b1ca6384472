#pragma once
// The main bundle of the running process. On this machine the executable never
// lies inside an application bundle, so the stand-in answers as the platform
// does for such a process: there is no bundle identifier. Tests may put one in
// place while a ScopedMainBundleIdentifier lives.

#include <optional>
#include <string>

namespace platform::apple {

// The bundle identifier of the bundle that contains the running executable,
// or none. Invalid UTF-8 in the identifier reads as U+FFFD.
std::optional<std::string> main_bundle_identifier();

// For tests: the identifier (raw bytes, as the platform would hand them over)
// that main_bundle_identifier reports while the object lives.
class ScopedMainBundleIdentifier {
 public:
  explicit ScopedMainBundleIdentifier(std::string raw_identifier);
  ~ScopedMainBundleIdentifier();
  ScopedMainBundleIdentifier(const ScopedMainBundleIdentifier&) = delete;
  ScopedMainBundleIdentifier& operator=(const ScopedMainBundleIdentifier&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace platform::apple
