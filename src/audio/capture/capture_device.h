// Opening a capture kind's endpoint as a shared-mode stream, shared by the probes and the capture
// run. Everything it opened is released, and the thread's audio set-up undone, when it goes.
#pragma once

#include <memory>

#include "audio/capture/capture_config.h"
#include "audio/capture/capture_conversion.h"
#include "lib/result.h"
#include "platform/audio/audio_backend.h"

namespace kestrel {

class OpenCaptureDevice {
 public:
  OpenCaptureDevice(OpenCaptureDevice&&) = default;
  OpenCaptureDevice& operator=(OpenCaptureDevice&&) = delete;
  ~OpenCaptureDevice();

  // Thread set-up, enumerator, endpoint (trimmed id; "default" in any ASCII case is the kind's
  // default endpoint), activation, mix format and its check, stream initialisation.
  static Result<OpenCaptureDevice> open(CaptureKind kind, const std::string& device_id,
                                        platform::audio::AudioBackendPtr backend);

  platform::audio::AudioClient& client() { return *client_; }
  const SourceFormat& source_format() const { return source_format_; }

 private:
  explicit OpenCaptureDevice(platform::audio::AudioBackendPtr backend);
  platform::audio::AudioBackendPtr backend_;
  bool entered_ = false;
  std::unique_ptr<platform::audio::AudioClient> client_;
  SourceFormat source_format_;
};

// "{prefix}{step}|{Windows error text}".
std::string capture_step_error(CaptureKind kind, std::string_view step,
                               const platform::audio::PlatformError& error);

}  // namespace kestrel
