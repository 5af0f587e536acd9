// The device and PCM format of one playback stream, and its checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace kestrel {

struct PlaybackRequest {
  std::string device_id;  // output endpoint id, or "default"
  std::string route;      // "downlink" or "uplink"
  std::string format;     // "pcm_s16le" or "pcm_f32le"
  std::uint32_t sample_rate = 24000;
  std::uint16_t channels = 1;

  bool operator==(const PlaybackRequest&) const = default;
};

// pcm_s16le, 24000 Hz, one channel; the device id is kept as given.
PlaybackRequest uplink_playback_request(std::string device_id);
PlaybackRequest downlink_playback_request(std::string device_id);

// The first failing check: device id, placeholder id, route, sample rate, channels, format.
Status validate_playback_request(const PlaybackRequest& request);
// The request check, then the chunk's length (not empty, whole samples).
Status validate_playback_pcm(const PlaybackRequest& request, std::size_t byte_count);
// "UPLINK_PLAYBACK_AUDIO_INVALID|{reason}" for route "uplink", else the DOWNLINK_ text.
std::string playback_audio_error(std::string_view route, std::string_view reason);

}  // namespace kestrel
