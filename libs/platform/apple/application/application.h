#pragma once
// Stand-in for the shared application object of a Mac (NSApplication).
//
//   application::terminate(sender)   [NSApp terminate:sender]
//
// On a Mac terminate: asks the application to end and may raise an
// Objective-C exception. The stand-in records each message it receives and
// returns; a test can make it raise (zvk_testing::apple_application), which
// reaches the caller as an ObjcException.

#include <stdexcept>
#include <string>
#include <utility>

namespace platform::apple::application {

// An Objective-C exception raised by a message of the stand-in.
class ObjcException : public std::runtime_error {
 public:
  ObjcException(std::string name, const std::string& reason)
      : std::runtime_error(reason), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// terminate: with the given sender (nullptr for nil).
void terminate(const void* sender);

}  // namespace platform::apple::application
