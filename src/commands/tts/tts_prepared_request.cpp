/*
 * Turns a parsed request into a PreparedTtsRequest and shapes the reply that describes it.
 * prepare_formal_tts_request resolves the voice, checks the translation and the token, then hands
 * the checked parts to build_prepared_tts_request, which tests the remaining fields and adds the
 * endpoint and resource id. Failures come back as error codes, and the first one found wins.
 */
#include "commands/tts/tts_prepared_request.h"

#include <cstdlib>

#include "lib/deployment.h"
#include "lib/utf8.h"

namespace kestrel {

namespace {

// Trims only for the test; callers pass on the original text, so surrounding spaces survive.
bool blank(std::string_view text) { return utf8::trim(text).empty(); }

}  // namespace

std::string tts_endpoint() { return "wss://" + deployment().speech_host + kTtsEndpointPath; }

Result<std::string> read_tts_api_key() {
  const char* raw = std::getenv(kTtsApiKeyVariable);
  // The null test must come first, because getenv gives a null pointer for an unset variable.
  if (!raw || !utf8::is_valid(raw)) {
    return fail(std::string("TTS_API_KEY_MISSING|set ") + kTtsApiKeyVariable);
  }
  if (blank(raw)) return fail("TTS_API_KEY_REQUIRED");
  return std::string(raw);
}

Result<PreparedTtsRequest> prepare_formal_tts_request(StableTranslationCommandPayload translation,
                                                      std::string generation_token,
                                                      std::string target_language,
                                                      VoiceProfileConfig profile,
                                                      std::string api_key) {
  // Overwrites the profile's own language before resolving: a profile saying "en" in a request for
  // "ja" resolves as "ja", and a blank request language fails even if the profile had one.
  profile.target_language = std::move(target_language);
  auto resolved = resolve_voice_profile(std::move(profile));
  if (!resolved) return std::move(resolved).take_error();
  auto checked = check_stable_translation(std::move(translation));
  if (!checked) return std::move(checked).take_error();
  if (blank(generation_token)) return fail("TTS_GENERATION_TOKEN_REQUIRED");
  return build_prepared_tts_request(std::move(*checked), std::move(generation_token),
                                    std::move(api_key), std::move(*resolved));
}

Result<PreparedTtsRequest> build_prepared_tts_request(CheckedStableTranslation translation,
                                                      std::string generation_token,
                                                      std::string api_key,
                                                      ResolvedVoiceProfile profile) {
  // check_stable_translation judges only the type and the source origin, so the fields it passes
  // along are tested for blanks here.
  if (blank(translation.route)) return fail("TTS_ROUTE_REQUIRED");
  if (blank(translation.utterance_key)) return fail("TTS_UTTERANCE_KEY_REQUIRED");
  if (blank(translation.translated_text)) return fail("TTS_TRANSLATED_TEXT_REQUIRED");
  // Both routes come from the same request but from different records; a translation for one route
  // must not be spoken with the voice and device of the other.
  if (translation.route != profile.route) return fail("TTS_ROUTE_VOICE_PROFILE_MISMATCH");
  return PreparedTtsRequest{
      .endpoint = tts_endpoint(),
      .auth_mode = "X-Api-Key",
      .api_key = std::move(api_key),
      .generation_token = std::move(generation_token),
      .route = std::move(translation.route),
      .utterance_key = std::move(translation.utterance_key),
      .resource_id = kTtsResourceId,
      .speaker_id = std::move(profile.speaker_id),
      .target_language = std::move(profile.target_language),
      .translated_text = std::move(translation.translated_text),
      .playback_device_id = std::move(profile.playback_device_id),
  };
}

OrderedJson prepared_tts_request_reply(const PreparedTtsRequest& r) {
  OrderedJson reply = OrderedJson::object();
  reply["endpoint"] = r.endpoint;
  reply["authMode"] = r.auth_mode;
  reply["generationToken"] = r.generation_token;
  reply["route"] = r.route;
  reply["utteranceKey"] = r.utterance_key;
  reply["resourceId"] = r.resource_id;
  reply["speakerId"] = r.speaker_id;
  reply["targetLanguage"] = r.target_language;
  // An absent device is written as null rather than left out, so the reply has the same keys
  // either way.
  reply["playbackDeviceId"] =
      r.playback_device_id ? OrderedJson(*r.playback_device_id) : OrderedJson(nullptr);
  return reply;
}

}  // namespace kestrel
