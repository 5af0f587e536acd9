// Loopback capture of what an output endpoint plays, for the downlink: chunks carry route
// "downlink" and the label "downlink loopback"; the thread is named "downlink-loopback-capture".
#pragma once

#include <string>

#include "audio/capture/capture_thread.h"

namespace kestrel {

CaptureConfig default_loopback_capture_config(std::string device_id);
Status validate_loopback_capture_config(const CaptureConfig& config);
// validate_loopback_capture_config, then the probe of the output endpoint's loopback ("default"
// is the default output).
Status probe_loopback_capture(const CaptureConfig& config);
Result<CaptureHandle> start_loopback_capture(CaptureConfig config, CaptureSink sink);

}  // namespace kestrel
