// The PulseAudio backend: sinks are output endpoints, sources input endpoints; a sink's monitor
// source is hidden from the list and serves as the sink's loopback. Every connection runs its own
// threaded main loop, apart from any GUI loop.
#pragma once

#include "platform/audio/audio_backend.h"

namespace kestrel::platform::audio {

AudioBackendPtr make_pulse_backend();

// The PulseAudio error number as a result code with a description of our own.
PlatformError pulse_error(int pa_error);

}  // namespace kestrel::platform::audio
