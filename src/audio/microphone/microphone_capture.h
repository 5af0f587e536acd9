// Capture of an input endpoint for the uplink: chunks carry route "uplink" and the label
// "uplink microphone"; the thread is named "uplink-microphone-capture".
#pragma once

#include <string>

#include "audio/capture/capture_thread.h"

namespace kestrel {

CaptureConfig default_microphone_capture_config(std::string device_id);
Status validate_microphone_capture_config(const CaptureConfig& config);
// Opens the input endpoint ("default", trimmed and in any case, is the default one), starts and
// stops a shared-mode stream; reads no audio. Only the device id is used.
Status probe_microphone_capture(const CaptureConfig& config);
// validate_microphone_capture_config, then probe_microphone_capture.
Status preflight_microphone_capture(const CaptureConfig& config);
Result<CaptureHandle> start_microphone_capture(CaptureConfig config, CaptureSink sink);

}  // namespace kestrel
