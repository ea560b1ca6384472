#pragma once
// Reference-counted platform objects (what CFRetain and CFRelease act on).
// An object is created with one reference and the last release destroys it.
// Every live object is registered, so retaining or releasing one that is gone
// (an over-release) aborts at once instead of corrupting memory quietly.

#include <atomic>
#include <cstdint>

namespace platform::apple {

class Object {
 public:
  Object();
  virtual ~Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

 private:
  friend void retain(const Object*);
  friend void release(const Object*);
  friend long retain_count(const Object*);
  std::atomic<long> refs_{1};
};

// Both accept null and then do nothing.
void retain(const Object* object);
void release(const Object* object);
// References an object holds; 0 for null or for an object already destroyed.
long retain_count(const Object* object);

// Objects created and not yet destroyed, of every kind.
long live_objects();

}  // namespace platform::apple
