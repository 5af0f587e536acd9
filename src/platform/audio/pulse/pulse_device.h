// What the server reports of its sinks and sources, as the endpoints are built from it.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/audio/audio_backend.h"
#include "platform/audio/pulse/pulse_connection.h"

namespace kestrel::platform::audio {

inline constexpr std::chrono::milliseconds kPulseQueryTimeout{5000};

struct PulseDevice {
  std::string name;
  std::string description;
  DataFlow flow = DataFlow::render;
  pa_sample_spec spec{};
  pa_channel_map map{};
  std::string monitor_source;  // sinks: the source that records what the sink plays
};

// The devices of one flow, sinks' monitors left out; the connection's lock must be held.
PlatformResult<std::vector<PulseDevice>> list_pulse_devices(
    PulseConnection& connection, DataFlow flow,
    std::chrono::milliseconds timeout = kPulseQueryTimeout);

// The server's default sink (render) or source (capture) name, "" when it has none; the
// connection's lock must be held.
PlatformResult<std::string> pulse_default_name(
    PulseConnection& connection, DataFlow flow,
    std::chrono::milliseconds timeout = kPulseQueryTimeout);

}  // namespace kestrel::platform::audio
