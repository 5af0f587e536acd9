/*
 * Reads the page's JSON into request records and reduces them to what synthesis needs. Each record
 * reader lines its values up with a name table through fields_of, then fills the struct with one
 * take per field and reports the first failure in declared order. The requests share read_common,
 * which calls the readers of the nested translation and profile. Reading judges only shape and
 * type; check_stable_translation and resolve_voice_profile judge the content afterwards and
 * consume their argument.
 */
#include "commands/tts/tts_request.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "commands/tts/tts_record_reader.h"
#include "lib/utf8.h"

namespace kestrel {

using namespace tts_reading;

namespace {

// The position in these tables is the index used by the readers below and the order of elements in
// the array form, so moving a name means changing the matching reader too.
constexpr std::array<std::string_view, 8> kTranslationFields = {
    "type",         "route",        "sourceText", "translatedText",
    "sourceOrigin", "utteranceKey", "startTime",  "endTime"};
constexpr std::array<std::string_view, 8> kProfileFields = {"route",
                                                            "targetLanguage",
                                                            "playbackDeviceId",
                                                            "selectedVoice",
                                                            "defaultSpeakerId",
                                                            "cloneStatus",
                                                            "voiceCloneConsentConfirmed",
                                                            "clonedVoiceId"};
constexpr std::array<std::string_view, 4> kCommonFields = {"stableTranslation", "generationToken",
                                                           "targetLanguage", "voiceProfile"};
// Must begin with the four names of kCommonFields in the same order, because the uplink reader
// passes its first four values to read_common, which names them in errors by kCommonFields.
constexpr std::array<std::string_view, 5> kUplinkFields = {"stableTranslation", "generationToken",
                                                           "targetLanguage", "voiceProfile",
                                                           "customerOutputDeviceId"};

// The match is exact, including case; any other origin is refused.
constexpr std::array<std::string_view, 3> kSourceOrigins = {
    "stable_utterance", "utterance_definite", "pseudo_final_utterance"};

bool blank(std::string_view text) { return utf8::trim(text).empty(); }

// The four fields the three requests share, from their places in the record.
Result<FormalTtsCommandRequest> read_common(const Json* translation, const Json* token,
                                            const Json* language, const Json* profile) {
  FormalTtsCommandRequest r;
  // Braced lists are evaluated left to right and every take runs even after one has failed. With
  // both the token and the language missing, the error names `generationToken`; the half-filled
  // record is dropped.
  Status read = first_failure({
      take(r.stable_translation,
           required_record(translation, kCommonFields[0], read_stable_translation_command_payload)),
      take(r.generation_token, required_text(token, kCommonFields[1])),
      take(r.target_language, required_text(language, kCommonFields[2])),
      take(r.voice_profile, required_record(profile, kCommonFields[3], read_voice_profile_config)),
  });
  if (!read) return std::move(read).take_error();
  return r;
}

Result<FormalTtsCommandRequest> read_four_field_request(const Json& value,
                                                        std::string_view record) {
  auto f = fields_of(value, record, kCommonFields);
  if (!f) return std::move(f).take_error();
  // The values are pointers into `value`, so the JSON must outlive the reading; the records
  // themselves hold copies.
  return read_common((*f)[0], (*f)[1], (*f)[2], (*f)[3]);
}

}  // namespace

// The index of each value matches its place in kTranslationFields: v[6] is `startTime` and must be
// an integer, as must v[7]. An array must therefore hold exactly eight elements in that order.
Result<StableTranslationCommandPayload> read_stable_translation_command_payload(const Json& value) {
  auto f = fields_of(value, "StableTranslationCommandPayload", kTranslationFields);
  if (!f) return std::move(f).take_error();
  const auto& v = *f;
  StableTranslationCommandPayload p;
  Status read = first_failure({
      take(p.type, required_text(v[0], kTranslationFields[0])),
      take(p.route, required_text(v[1], kTranslationFields[1])),
      take(p.source_text, required_text(v[2], kTranslationFields[2])),
      take(p.translated_text, required_text(v[3], kTranslationFields[3])),
      take(p.source_origin, required_text(v[4], kTranslationFields[4])),
      take(p.utterance_key, required_text(v[5], kTranslationFields[5])),
      take(p.start_time, required_i64(v[6], kTranslationFields[6])),
      take(p.end_time, required_i64(v[7], kTranslationFields[7])),
  });
  if (!read) return std::move(read).take_error();
  return p;
}

// Only the device, the clone status and the cloned voice id may be missing or null. The consent
// flag is required, so leaving it out is a reading error rather than a silent false.
Result<VoiceProfileConfig> read_voice_profile_config(const Json& value) {
  auto f = fields_of(value, "VoiceProfileConfig", kProfileFields);
  if (!f) return std::move(f).take_error();
  const auto& v = *f;
  VoiceProfileConfig p;
  Status read = first_failure({
      take(p.route, required_text(v[0], kProfileFields[0])),
      take(p.target_language, required_text(v[1], kProfileFields[1])),
      take(p.playback_device_id, optional_text(v[2], kProfileFields[2])),
      take(p.selected_voice, required_text(v[3], kProfileFields[3])),
      take(p.default_speaker_id, required_text(v[4], kProfileFields[4])),
      take(p.clone_status, optional_text(v[5], kProfileFields[5])),
      take(p.voice_clone_consent_confirmed, required_bool(v[6], kProfileFields[6])),
      take(p.cloned_voice_id, optional_text(v[7], kProfileFields[7])),
  });
  if (!read) return std::move(read).take_error();
  return p;
}

Result<FormalTtsCommandRequest> read_formal_tts_command_request(const Json& value) {
  return read_four_field_request(value, "FormalTtsCommandRequest");
}

// The type is an alias of the preparing command's request; only the record name in the error text
// differs.
Result<FormalDownlinkLiveTtsCommandRequest> read_formal_downlink_live_tts_command_request(
    const Json& value) {
  return read_four_field_request(value, "FormalDownlinkLiveTtsCommandRequest");
}

Result<FormalUplinkLiveTtsCommandRequest> read_formal_uplink_live_tts_command_request(
    const Json& value) {
  auto f = fields_of(value, "FormalUplinkLiveTtsCommandRequest", kUplinkFields);
  if (!f) return std::move(f).take_error();
  const auto& v = *f;
  FormalUplinkLiveTtsCommandRequest r;
  Status read = first_failure({
      take(r.common, read_common(v[0], v[1], v[2], v[3])),
      take(r.customer_output_device_id, optional_text(v[4], kUplinkFields[4])),
  });
  if (!read) return std::move(read).take_error();
  return r;
}

// Keeps the route, key and translated text; the source text and the times are read but go no
// further. Blank values pass here and are tested when the request is built.
Result<CheckedStableTranslation> check_stable_translation(StableTranslationCommandPayload payload) {
  if (payload.type != "stable.translation") return fail("TTS_REQUIRES_STABLE_TRANSLATION");
  if (std::find(kSourceOrigins.begin(), kSourceOrigins.end(), payload.source_origin) ==
      kSourceOrigins.end()) {
    return fail("TTS_SOURCE_ORIGIN_INVALID");
  }
  return CheckedStableTranslation{std::move(payload.route), std::move(payload.utterance_key),
                                  std::move(payload.translated_text)};
}

// Picks the speaker. A cloned voice needs consent, the status "ready" and an id; without consent
// the consent error comes first, even if the clone is ready.
Result<ResolvedVoiceProfile> resolve_voice_profile(VoiceProfileConfig profile) {
  if (blank(profile.route)) return fail("VOICE_PROFILE_ROUTE_REQUIRED");
  if (blank(profile.target_language)) return fail("VOICE_PROFILE_LANGUAGE_REQUIRED");
  std::string speaker;
  if (profile.selected_voice == "cloned_voice") {
    if (!profile.voice_clone_consent_confirmed) return fail("VOICE_PROFILE_CLONE_CONSENT_REQUIRED");
    // An absent status compares unequal to "ready", so it fails here too. The id test also guards
    // the dereference below.
    if (profile.clone_status != "ready" || !profile.cloned_voice_id) {
      return fail("VOICE_PROFILE_CLONED_VOICE_UNAVAILABLE");
    }
    speaker = std::move(*profile.cloned_voice_id);
  } else {
    // Every selected_voice other than exactly "cloned_voice" ends here, and the clone fields are
    // then ignored.
    speaker = std::move(profile.default_speaker_id);
  }
  return ResolvedVoiceProfile{std::move(profile.route), std::move(profile.target_language),
                              std::move(speaker), kTtsResourceId,
                              std::move(profile.playback_device_id)};
}

}  // namespace kestrel
