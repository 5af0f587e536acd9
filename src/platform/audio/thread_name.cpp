#include "platform/audio/thread_name.h"

#include <pthread.h>

namespace kestrel::platform {

namespace {
thread_local std::string full_name;
constexpr std::size_t kSystemNameBytes = 15;
}  // namespace

std::string system_thread_name(const std::string& name) {
  if (name.size() <= kSystemNameBytes) return name;
  std::size_t cut = kSystemNameBytes;
  // Back off to the start of a UTF-8 sequence so the system never holds half a character.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

void set_current_thread_name(const std::string& name) {
  full_name = name;
  pthread_setname_np(pthread_self(), system_thread_name(name).c_str());
}

const std::string& current_thread_name() { return full_name; }

}  // namespace kestrel::platform
