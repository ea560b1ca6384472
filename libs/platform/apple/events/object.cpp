#include "libs/platform/apple/events/object.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

namespace platform::apple {

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_set<const Object*> live;
};

Registry& registry() {
  static Registry& r = *new Registry();
  return r;
}

[[noreturn]] void gone(const char* what) {
  std::fprintf(stderr, "fatal: %s of an object that was already destroyed\n", what);
  std::abort();
}

}  // namespace

Object::Object() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.insert(this);
}

Object::~Object() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.erase(this);
}

void retain(const Object* object) {
  if (!object) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.live.contains(object)) gone("retain");
  const_cast<Object*>(object)->refs_ += 1;
}

void release(const Object* object) {
  if (!object) return;
  auto& r = registry();
  bool last = false;
  {
    std::lock_guard lock(r.mutex);
    if (!r.live.contains(object)) gone("release");
    last = --const_cast<Object*>(object)->refs_ == 0;
  }
  if (last) delete object;
}

long retain_count(const Object* object) {
  if (!object) return 0;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.live.contains(object) ? object->refs_ : 0;
}

long live_objects() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return static_cast<long>(r.live.size());
}

}  // namespace platform::apple
