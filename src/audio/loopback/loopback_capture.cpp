/*
 * Binds the shared capture functions to the loopback kind, so downlink callers never pass a kind
 * themselves.
 */
#include "audio/loopback/loopback_capture.h"

namespace kestrel {

CaptureConfig default_loopback_capture_config(std::string device_id) {
  return default_capture_config(CaptureKind::loopback, std::move(device_id));
}

Status validate_loopback_capture_config(const CaptureConfig& config) {
  return validate_capture_config(CaptureKind::loopback, config);
}

Status probe_loopback_capture(const CaptureConfig& config) {
  // A bad configuration is reported before any endpoint is opened.
  if (auto valid = validate_loopback_capture_config(config); !valid) return valid;
  return probe_capture_device(CaptureKind::loopback, config);
}

// No validation here, because start_capture checks the configuration and probes the device itself.
Result<CaptureHandle> start_loopback_capture(CaptureConfig config, CaptureSink sink) {
  return start_capture(CaptureKind::loopback, std::move(config), std::move(sink));
}

}  // namespace kestrel
