// One connection to the PulseAudio server with its own threaded main loop. Every call into
// libpulse happens under the loop's lock; waits are bounded by a timer on the loop itself.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "platform/audio/platform_error.h"

namespace kestrel::platform::audio {

inline constexpr std::chrono::milliseconds kPulseOpenTimeout{5000};

class PulseConnection {
 public:
  // Connects without ever spawning a server; waits up to `timeout` for it to be ready.
  static PlatformResult<std::shared_ptr<PulseConnection>> connect(
      std::chrono::milliseconds timeout = kPulseOpenTimeout);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // Waits (the lock held) until `done` holds or `timeout` passes; false on timeout. Callbacks that
  // change what `done` reads must call signal().
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Waits for a server operation to complete; takes over the reference.
  PlatformStatus wait_operation(pa_operation* operation, std::chrono::milliseconds timeout);
  // An operation outlived its wait: the server stopped answering, or answers too slowly to count
  // on, and a reply to the abandoned operation may still come.
  bool stalled() const { return stalled_.load(); }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // The error the context holds now, as a platform error.
  PlatformError last_error() const;
  bool context_alive() const;

  class Lock {
   public:
    explicit Lock(const PulseConnection& connection) : loop_(connection.loop_) {
      pa_threaded_mainloop_lock(loop_);
    }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

 private:
  PulseConnection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::atomic<bool> stalled_ = false;
};

}  // namespace kestrel::platform::audio
