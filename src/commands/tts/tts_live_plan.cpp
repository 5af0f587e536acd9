/*
 * Turns each live request into prepared data, encoded frames and a validated playback request, or
 * returns the first refusal met. Both planners move the request into prepare, have
 * make_tts_live_ids build the frames from the result, and check the playback request last. The
 * uplink planner also settles the output device beforehand, because prepare takes the voice
 * profile that carries it.
 */
#include "commands/tts/tts_live_plan.h"

#include "lib/utf8.h"
#include "lib/uuid.h"

namespace kestrel {

namespace {

Result<PreparedTtsRequest> prepare(FormalTtsCommandRequest r, std::string api_key) {
  return prepare_formal_tts_request(std::move(r.stable_translation), std::move(r.generation_token),
                                    std::move(r.target_language), std::move(r.voice_profile),
                                    std::move(api_key));
}

}  // namespace

Result<TtsLivePlan> make_tts_live_ids(const PreparedTtsRequest& prepared) {
  if (prepared.route != "downlink" && prepared.route != "uplink") {
    return fail("TTS_ROUTE_LIVE_UNSUPPORTED");
  }
  return build_tts_frame_set(prepared, "tts-session-" + new_uuid());
}

Result<TtsLiveRequest> plan_downlink_live_tts(FormalDownlinkLiveTtsCommandRequest request,
                                              std::string api_key) {
  auto prepared = prepare(std::move(request), std::move(api_key));
  if (!prepared) return std::move(prepared).take_error();
  if (prepared->route != "downlink") return fail("TTS_ROUTE_DOWNLINK_ONLY");
  auto plan = make_tts_live_ids(*prepared);
  if (!plan) return std::move(plan).take_error();
  // Tested after the frames are built, so an encoder error is answered ahead of a missing device.
  if (!prepared->playback_device_id) {
    return fail("DOWNLINK_PLAYBACK_DEVICE_MISSING|playbackDeviceId is required");
  }
  PlaybackRequest playback = downlink_playback_request(*prepared->playback_device_id);
  if (Status valid = validate_playback_request(playback); !valid) {
    return std::move(valid).take_error();
  }
  return TtsLiveRequest{std::move(*prepared), std::move(*plan), std::move(playback)};
}

Result<TtsLiveRequest> plan_uplink_live_tts(FormalUplinkLiveTtsCommandRequest request,
                                            std::string api_key) {
  // An absent id and a blank one are refused alike. Trimming serves this test alone: the
  // comparison and the playback request below use the id with its spaces.
  const std::string device = request.customer_output_device_id.value_or("");
  if (utf8::trim(device).empty()) {
    return fail(
        "UPLINK_PLAYBACK_CUSTOMER_OUTPUT_DEVICE_MISSING|customerOutputDeviceId is required");
  }
  auto& common = request.common;
  if (common.stable_translation.route != "uplink" || common.voice_profile.route != "uplink") {
    return fail("TTS_ROUTE_UPLINK_ONLY");
  }
  auto& profile_device = common.voice_profile.playback_device_id;
  // A profile naming no device takes the customer's, and an equal one passes; a profile with "A"
  // against a customer device "B" is refused.
  if (profile_device && *profile_device != device)
    return fail("TTS_UPLINK_PLAYBACK_DEVICE_CONFLICT");
  // Must come before common is moved into prepare, so that the prepared request carries this
  // device.
  profile_device = device;
  auto prepared = prepare(std::move(common), std::move(api_key));
  if (!prepared) return std::move(prepared).take_error();
  if (prepared->route != "uplink") return fail("TTS_ROUTE_UPLINK_ONLY");
  auto plan = make_tts_live_ids(*prepared);
  if (!plan) return std::move(plan).take_error();
  PlaybackRequest playback = uplink_playback_request(device);
  if (Status valid = validate_playback_request(playback); !valid) {
    return std::move(valid).take_error();
  }
  return TtsLiveRequest{std::move(*prepared), std::move(*plan), std::move(playback)};
}

}  // namespace kestrel
