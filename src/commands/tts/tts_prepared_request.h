// One speech request made ready before anything is connected or played: the checked text, the
// resolved voice, the page's generation token, the service endpoint and the key. The reply of the
// preparing command shows all of it except the key and the text, which never leave the back end.
#pragma once

#include <optional>
#include <string>

#include "commands/tts/tts_request.h"
#include "lib/json.h"
#include "lib/result.h"

namespace kestrel {

inline constexpr const char* kTtsApiKeyVariable = "TTS_API_KEY";
inline constexpr const char* kTtsEndpointPath = "/api/v3/tts/bidirection";

struct PreparedTtsRequest {
  std::string endpoint;
  std::string auth_mode;
  std::string api_key;
  std::string generation_token;
  std::string route;
  std::string utterance_key;
  std::string resource_id;
  std::string speaker_id;
  std::string target_language;
  std::string translated_text;
  std::optional<std::string> playback_device_id;
};

// "wss://{speech host}/api/v3/tts/bidirection" on the deployment's speech host.
std::string tts_endpoint();

// The key from TTS_API_KEY, untrimmed: "TTS_API_KEY_MISSING|set TTS_API_KEY" when unset or not
// UTF-8, "TTS_API_KEY_REQUIRED" when blank.
Result<std::string> read_tts_api_key();

// The profile takes the request's language; then the profile, the translation and the token are
// judged, in that order.
Result<PreparedTtsRequest> prepare_formal_tts_request(StableTranslationCommandPayload translation,
                                                      std::string generation_token,
                                                      std::string target_language,
                                                      VoiceProfileConfig profile,
                                                      std::string api_key);

// TTS_ROUTE_REQUIRED, TTS_UTTERANCE_KEY_REQUIRED, TTS_TRANSLATED_TEXT_REQUIRED, then
// TTS_ROUTE_VOICE_PROFILE_MISMATCH (routes compared byte for byte).
Result<PreparedTtsRequest> build_prepared_tts_request(CheckedStableTranslation translation,
                                                      std::string generation_token,
                                                      std::string api_key,
                                                      ResolvedVoiceProfile profile);

// The nine keys of the preparing command's answer, in order; no key, no text.
OrderedJson prepared_tts_request_reply(const PreparedTtsRequest& request);

}  // namespace kestrel
