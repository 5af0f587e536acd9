/*
 * Binds the shared capture functions to the microphone kind, so uplink callers never pass a kind
 * themselves.
 */
#include "audio/microphone/microphone_capture.h"

namespace kestrel {

CaptureConfig default_microphone_capture_config(std::string device_id) {
  return default_capture_config(CaptureKind::microphone, std::move(device_id));
}

Status validate_microphone_capture_config(const CaptureConfig& config) {
  return validate_capture_config(CaptureKind::microphone, config);
}

// Does not validate the configuration, unlike probe_loopback_capture; preflight_microphone_capture
// is the checked variant.
Status probe_microphone_capture(const CaptureConfig& config) {
  return probe_capture_device(CaptureKind::microphone, config);
}

Status preflight_microphone_capture(const CaptureConfig& config) {
  // The validation error is returned unchanged and the device is left unopened.
  if (auto valid = validate_microphone_capture_config(config); !valid) return valid;
  return probe_microphone_capture(config);
}

// start_capture validates and probes by itself, so a preflight beforehand is optional.
Result<CaptureHandle> start_microphone_capture(CaptureConfig config, CaptureSink sink) {
  return start_capture(CaptureKind::microphone, std::move(config), std::move(sink));
}

}  // namespace kestrel
