/*
 * Keeps the process-wide backend behind one mutex, builds it on first request, and reads the wall
 * clock.
 */
#include <mutex>

#include "platform/audio/audio_backend.h"
#include "platform/audio/pulse/pulse_backend.h"

namespace kestrel::platform::audio {

namespace {
std::mutex backend_mutex;
AudioBackendPtr installed;
}  // namespace

AudioBackendPtr current_backend() {
  std::lock_guard lock(backend_mutex);
  // Also taken after install_backend(nullptr), so the next caller gets a newly made backend.
  if (!installed) installed = make_pulse_backend();
  return installed;
}

void install_backend(AudioBackendPtr backend) {
  std::lock_guard lock(backend_mutex);
  installed = std::move(backend);
}

std::uint64_t system_unix_millis_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // Before 1970 the count is negative, and the cast alone would make it huge.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace kestrel::platform::audio
