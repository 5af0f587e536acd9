/*
 * Builds the two default playback requests and decides whether a request and a chunk of audio may
 * go to a playback worker. Both checks stop at the first failure and answer with a CODE|reason
 * text; in the request check the route picks the uplink or downlink wording. The chunk check runs
 * the request check first, so its length tests can rely on a known format.
 */
#include "audio/playback/playback_request.h"

#include "lib/utf8.h"

namespace kestrel {

PlaybackRequest uplink_playback_request(std::string device_id) {
  return PlaybackRequest{std::move(device_id), "uplink", "pcm_s16le", 24000, 1};
}

PlaybackRequest downlink_playback_request(std::string device_id) {
  return PlaybackRequest{std::move(device_id), "downlink", "pcm_s16le", 24000, 1};
}

std::string playback_audio_error(std::string_view route, std::string_view reason) {
  return std::string(route == "uplink" ? "UPLINK_PLAYBACK_AUDIO_INVALID|"
                                       : "DOWNLINK_PLAYBACK_AUDIO_INVALID|") +
         std::string(reason);
}

Status validate_playback_request(const PlaybackRequest& request) {
  const bool uplink = request.route == "uplink";
  // The trim serves the emptiness test alone: an id of spaces counts as missing, while the request
  // keeps its id unchanged.
  if (utf8::trim(request.device_id).empty()) {
    return fail(uplink ? "UPLINK_PLAYBACK_CUSTOMER_OUTPUT_DEVICE_MISSING|customerOutputDeviceId is "
                         "required"
                       : "DOWNLINK_PLAYBACK_DEVICE_MISSING|playbackDeviceId is required");
  }
  if (request.device_id.starts_with("placeholder-")) {
    return fail(uplink ? "UPLINK_PLAYBACK_CUSTOMER_OUTPUT_DEVICE_INVALID|placeholder device id is "
                         "not allowed"
                       : "DOWNLINK_PLAYBACK_DEVICE_INVALID|placeholder device id is not allowed");
  }
  // The device checks come first, so an unknown route with an empty device id is reported as a
  // missing downlink device.
  if (request.route != "downlink" && !uplink) {
    return fail("PLAYBACK_ROUTE_INVALID|route must be downlink or uplink");
  }
  if (request.sample_rate != 24000) {
    return fail(playback_audio_error(request.route, "sampleRate must be 24000"));
  }
  if (request.channels != 1) return fail(playback_audio_error(request.route, "channels must be 1"));
  if (request.format != "pcm_s16le" && request.format != "pcm_f32le") {
    return fail(playback_audio_error(request.route, "format must be pcm_s16le or pcm_f32le"));
  }
  return {};
}

Status validate_playback_pcm(const PlaybackRequest& request, std::size_t byte_count) {
  if (auto valid = validate_playback_request(request); !valid) return valid;
  if (byte_count == 0) return fail("DOWNLINK_PLAYBACK_AUDIO_INVALID|pcm must not be empty");
  // Six bytes fail as floats, since 6 % 4 is 2, but pass as three 16-bit samples.
  if (request.format == "pcm_f32le") {
    if (byte_count % 4 != 0) {
      return fail("DOWNLINK_PLAYBACK_AUDIO_INVALID|pcm_f32le bytes must be 4-byte aligned");
    }
  } else if (byte_count % 2 != 0) {
    return fail("DOWNLINK_PLAYBACK_AUDIO_INVALID|pcm_s16le bytes must be aligned");
  }
  return {};
}

}  // namespace kestrel
