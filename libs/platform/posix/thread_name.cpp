#include "libs/platform/posix/thread_name.h"

#include <pthread.h>

namespace platform {

std::string fitting_thread_name(std::string_view name) {
  name = name.substr(0, name.find('\0'));
  if (name.size() <= kMaxThreadNameBytes) return std::string(name);
  std::size_t cut = kMaxThreadNameBytes;
  // Back up over continuation bytes so that a character is kept whole or not at all.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

int set_current_thread_name(std::string_view name) {
  return ::pthread_setname_np(::pthread_self(), fitting_thread_name(name).c_str());
}

}  // namespace platform
