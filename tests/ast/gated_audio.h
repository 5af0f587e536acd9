// A sound system whose device look-ups can be held: a start that probes its devices waits inside
// its probe until the test lets it go, so a test can act while the start is under way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "platform/audio/audio_backend.h"

namespace kestrel::testing {

class GatedAudio : public platform::audio::AudioBackend {
 public:
  // `inner` does the work and must outlive this.
  explicit GatedAudio(platform::audio::AudioBackend& inner) : inner_(inner) {}

  // From now on, every device look-up waits until release().
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Whether a look-up is waiting, within `limit`.
  bool wait_for_waiter(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ > 0; });
  }

  platform::audio::PlatformStatus enter_thread() override { return inner_.enter_thread(); }
  void leave_thread() override { inner_.leave_thread(); }
  platform::audio::PlatformResult<std::unique_ptr<platform::audio::DeviceEnumerator>>
  create_enumerator() override {
    {
      std::unique_lock lock(mutex_);
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
      --waiting_;
    }
    return inner_.create_enumerator();
  }
  void sleep_for(std::chrono::milliseconds duration) override { inner_.sleep_for(duration); }
  std::chrono::steady_clock::time_point steady_now() override { return inner_.steady_now(); }
  std::uint64_t unix_millis_now() override { return inner_.unix_millis_now(); }

 private:
  platform::audio::AudioBackend& inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int waiting_ = 0;
};

// Runs `start` on a thread of its own with the device look-ups held, and returns once it waits
// inside its probe (an invalid future when it never got there). `gate` is installed as the sound
// system.
template <class Start>
auto start_held_in_probe(const std::shared_ptr<GatedAudio>& gate, Start start)
    -> std::future<decltype(start())> {
  platform::audio::install_backend(gate);
  gate->hold();
  auto started = std::async(std::launch::async, std::move(start));
  if (!gate->wait_for_waiter()) {
    gate->release();
    started.wait();
    return {};
  }
  return started;
}

}  // namespace kestrel::testing
