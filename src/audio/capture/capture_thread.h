// One running capture: a thread that opens the endpoint, polls it, converts every packet and hands
// each complete chunk to the consumer's sink on the capture thread itself.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "audio/capture/capture_config.h"
#include "audio/capture/capture_conversion.h"
#include "lib/result.h"

namespace kestrel {

// Called on the capture thread once per complete chunk, in capture order, with the kind's label
// ("uplink microphone" / "downlink loopback"). It blocks the capture while it runs and must not
// stop its own capture.
using CaptureSink = std::function<void(const CaptureChunk& chunk, std::string_view capture_label)>;

// A running capture, owned by its consumer. Dropping it without stop_capture sets the stop flag
// and lets the thread end by itself.
class CaptureHandle {
 public:
  CaptureHandle(std::shared_ptr<std::atomic<bool>> stop_flag, std::thread thread);
  CaptureHandle(CaptureHandle&&) noexcept;
  CaptureHandle& operator=(CaptureHandle&&) noexcept;
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;
  ~CaptureHandle();

 private:
  friend void stop_capture(CaptureHandle handle);
  void release();
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::thread thread_;
};

// Sets the stop flag and returns once the capture thread has ended. Never fails.
void stop_capture(CaptureHandle handle);

// Opens the kind's endpoint on the calling thread, starts and stops it once, reads no audio.
Status probe_capture_device(CaptureKind kind, const CaptureConfig& config);

// Checks the configuration, probes the device, then starts the kind's named capture thread.
Result<CaptureHandle> start_capture(CaptureKind kind, CaptureConfig config, CaptureSink sink);

// The body of the capture thread, without the thread: runs until the flag is set (success) or a
// step fails (its text).
Status run_capture_loop(CaptureKind kind, const CaptureConfig& config,
                        const std::atomic<bool>& stop_flag, const CaptureSink& sink);

}  // namespace kestrel
