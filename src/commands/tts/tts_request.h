// The speech requests the page sends, read strictly: every key must be a known field, so a payload
// that still carries the page's metrics (or a misspelt key) fails before anything is judged. The
// two checks then turn the finished translation and the voice settings into what synthesis needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/json.h"
#include "lib/result.h"

namespace kestrel {

struct StableTranslationCommandPayload {
  std::string type;
  std::string route;
  std::string source_text;
  std::string translated_text;
  std::string source_origin;
  std::string utterance_key;
  std::int64_t start_time = 0;
  std::int64_t end_time = 0;
};

struct VoiceProfileConfig {
  std::string route;
  std::string target_language;
  std::optional<std::string> playback_device_id;
  std::string selected_voice;
  std::string default_speaker_id;
  std::optional<std::string> clone_status;
  bool voice_clone_consent_confirmed = false;
  std::optional<std::string> cloned_voice_id;
};

// The request of the preparing command and of the downlink live command (the same four fields).
struct FormalTtsCommandRequest {
  StableTranslationCommandPayload stable_translation;
  std::string generation_token;
  std::string target_language;
  VoiceProfileConfig voice_profile;
};
using FormalDownlinkLiveTtsCommandRequest = FormalTtsCommandRequest;

struct FormalUplinkLiveTtsCommandRequest {
  FormalTtsCommandRequest common;
  // Missing or null reads as absent, so that the uplink plan answers with its own device-missing
  // text rather than a reading error.
  std::optional<std::string> customer_output_device_id;
};

// Object (keys in any order, optional keys missing or null) or array (every field, in declared
// order). The error is the reading detail, which the command prefixes with the argument's name.
Result<FormalTtsCommandRequest> read_formal_tts_command_request(const Json& value);
Result<FormalDownlinkLiveTtsCommandRequest> read_formal_downlink_live_tts_command_request(
    const Json& value);
Result<FormalUplinkLiveTtsCommandRequest> read_formal_uplink_live_tts_command_request(
    const Json& value);
Result<StableTranslationCommandPayload> read_stable_translation_command_payload(const Json& value);
Result<VoiceProfileConfig> read_voice_profile_config(const Json& value);

struct CheckedStableTranslation {
  std::string route;
  std::string utterance_key;
  std::string translated_text;
};

struct ResolvedVoiceProfile {
  std::string route;
  std::string target_language;
  std::string speaker_id;
  std::string resource_id;
  std::optional<std::string> playback_device_id;
};

inline constexpr const char* kTtsResourceId = "seed-tts-2.0";

// TTS_REQUIRES_STABLE_TRANSLATION, then TTS_SOURCE_ORIGIN_INVALID.
Result<CheckedStableTranslation> check_stable_translation(StableTranslationCommandPayload payload);

// VOICE_PROFILE_ROUTE_REQUIRED, VOICE_PROFILE_LANGUAGE_REQUIRED, then for the cloned voice
// VOICE_PROFILE_CLONE_CONSENT_REQUIRED and VOICE_PROFILE_CLONED_VOICE_UNAVAILABLE.
Result<ResolvedVoiceProfile> resolve_voice_profile(VoiceProfileConfig profile);

}  // namespace kestrel
