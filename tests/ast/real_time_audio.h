// The in-memory sound system running on the wall clock: a capture endpoint delivers its script at
// the real rate and a render endpoint plays in real time, so that sessions see the pacing they
// see on a real device. Render and capture buffer hand-overs can be time-stamped for measurements.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/audio/virtual/virtual_backend.h"

namespace kestrel::testing {

class RealTimeAudio : public platform::audio::AudioBackend {
 public:
  using Clock = std::chrono::steady_clock;

  // `speed` > 1 runs the devices' clock that much faster than the wall clock (for measurements
  // that need many chunks in little time).
  explicit RealTimeAudio(std::shared_ptr<platform::audio::VirtualAudioBackend> backend,
                         int speed = 1);
  ~RealTimeAudio() override;

  platform::audio::VirtualAudioBackend& device() { return *backend_; }

  // Called on the engine's threads as frames are handed to a render endpoint's buffer, and as
  // captured packets are released, with the endpoint's id.
  void on_render(std::function<void(const std::string& endpoint, std::uint32_t frames)> hook);
  void on_capture(std::function<void(const std::string& endpoint, std::uint32_t frames)> hook);

  platform::audio::PlatformStatus enter_thread() override { return backend_->enter_thread(); }
  void leave_thread() override { backend_->leave_thread(); }
  platform::audio::PlatformResult<std::unique_ptr<platform::audio::DeviceEnumerator>>
  create_enumerator() override;
  void sleep_for(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
  std::chrono::steady_clock::time_point steady_now() override { return backend_->steady_now(); }
  std::uint64_t unix_millis_now() override { return backend_->unix_millis_now(); }

  struct Hooks;

 private:
  std::shared_ptr<platform::audio::VirtualAudioBackend> backend_;
  std::shared_ptr<Hooks> hooks_;
  int speed_;
  std::atomic<bool> stop_{false};
  std::thread ticker_;
};

}  // namespace kestrel::testing
