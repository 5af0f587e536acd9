// The start configuration of one recognition session as the page sends it, read leniently from
// JSON (an object, or an array of the seventeen values in field order), and the checked record
// that everything after the check reads. The check pins the connection values to the deployment's,
// so a page can never point a session at another service or resource.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json.h"
#include "lib/result.h"

namespace kestrel {

inline constexpr const char* kAsrApiKeyVariable = "ASR_API_KEY";

struct FormalDoubaoAsrStartConfig {
  std::string apiKey;
  std::optional<std::string> authHeader;  // absent gives the official value
  std::optional<std::string> endpoint;
  std::optional<std::string> resourceId;
  std::string route;
  std::string sourceLanguage;
  std::optional<std::string> inputDeviceId;
  std::optional<std::string> loopbackDeviceId;
  std::uint32_t sampleRate = 0;
  std::uint16_t channels = 0;
  std::string audioFormat;
  std::optional<bool> showUtterances;
  std::optional<std::string> resultType;
  std::optional<std::uint32_t> endWindowSize;
  std::optional<std::uint32_t> forceToSpeechTime;
  std::optional<bool> enableNonstream;
  std::optional<std::string> volcanoAsrParameters;
};

// The keys in declared order: the positional form's element order.
inline constexpr std::array<std::string_view, 17> kAsrStartConfigFields = {"apiKey",
                                                                           "authHeader",
                                                                           "endpoint",
                                                                           "resourceId",
                                                                           "route",
                                                                           "sourceLanguage",
                                                                           "inputDeviceId",
                                                                           "loopbackDeviceId",
                                                                           "sampleRate",
                                                                           "channels",
                                                                           "audioFormat",
                                                                           "showUtterances",
                                                                           "resultType",
                                                                           "endWindowSize",
                                                                           "forceToSpeechTime",
                                                                           "enableNonstream",
                                                                           "volcanoAsrParameters"};

struct ValidatedAsrConfig {
  std::string apiKey;  // trimmed, never empty; never logged
  std::string route;
  std::string sourceLanguage;
  std::string audioFormat;
  std::optional<std::string> inputDeviceId;
  std::optional<std::string> loopbackDeviceId;
  std::optional<std::string> resultType;
  std::optional<std::string> volcanoAsrParameters;
  std::optional<std::uint32_t> endWindowSize;
  std::optional<std::uint32_t> forceToSpeechTime;
  std::uint32_t sampleRate = 16000;
  std::uint16_t channels = 1;
  std::optional<bool> showUtterances;
  std::optional<bool> enableNonstream;
};

// The reader's message on failure ("missing field `route`", "invalid type: null, expected a
// string", ...); it never quotes a string value, since the API key may stand in one.
Result<FormalDoubaoAsrStartConfig> read_asr_start_config(const Json& value);

// The configuration's key when not blank, else the environment's, trimmed.
Result<std::string> resolve_asr_api_key(std::string_view config_key,
                                        const std::optional<std::string>& environment_key);

// The connection values first, then the route's device fields, the key (ASR_API_KEY read afresh)
// and the audio shape; the first failure is the text.
Result<ValidatedAsrConfig> check_formal_asr_config(FormalDoubaoAsrStartConfig config);

Status check_asr_audio_shape(std::string_view route, std::uint32_t sample_rate,
                             std::uint16_t channels);
Status validate_asr_config(const ValidatedAsrConfig& config);

// The URL a session connects to: always the deployment's, never one from the page.
Result<std::string> asr_endpoint_info(const ValidatedAsrConfig& config);

// True when nothing is left of the text after trimming Unicode white space.
bool is_blank(std::string_view text);

}  // namespace kestrel
