// A shared-mode stream on one sink or source: a playback stream on a sink, a record stream on a
// source, or a record stream on a sink's monitor for loopback.
#pragma once

#include <memory>

#include "platform/audio/audio_backend.h"
#include "platform/audio/pulse/pulse_connection.h"
#include "platform/audio/pulse/pulse_device.h"

namespace kestrel::platform::audio {

std::unique_ptr<AudioClient> make_pulse_audio_client(std::shared_ptr<PulseConnection> connection,
                                                     PulseDevice device);

}  // namespace kestrel::platform::audio
