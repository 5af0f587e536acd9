// The start configuration of one speech-translation session, as the page sends it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json.h"
#include "lib/result.h"

namespace kestrel {

inline constexpr std::string_view kAst2DefaultResourceId = "volc.service_type.10053";
inline constexpr std::string_view kAst2DefaultPath = "/api/v4/ast/v2/translate";
inline constexpr std::uint32_t kAst2DefaultTargetRate = 24000;

// Texts stay exactly as received; the checks and the values derived from them trim where needed.
struct DoubaoAst2StartConfig {
  std::optional<std::string> apiKey;
  std::optional<std::string> endpoint;
  std::optional<std::string> resourceId;
  std::string route;
  std::string sourceLanguage;
  std::string targetLanguage;
  std::optional<std::string> inputDeviceId;
  std::optional<std::string> loopbackDeviceId;
  std::string playbackDeviceId;
  std::optional<std::string> speakerId;
  std::optional<std::string> mode;
  std::optional<std::string> targetAudioFormat;
  std::optional<std::uint32_t> targetAudioRate;
};

// The keys in declared order: the positional form's element order.
inline constexpr std::array<std::string_view, 13> kAst2StartConfigFields = {
    "apiKey",           "endpoint",       "resourceId",    "route",
    "sourceLanguage",   "targetLanguage", "inputDeviceId", "loopbackDeviceId",
    "playbackDeviceId", "speakerId",      "mode",          "targetAudioFormat",
    "targetAudioRate"};

// Reads the record from an object (unknown keys ignored; optional fields absent or null) or from
// an array of exactly thirteen elements. The error is the reader's message, e.g.
// "missing field `route`"; it never quotes a value, since the API key may stand in one.
Result<DoubaoAst2StartConfig> read_ast2_start_config(const Json& value);

// The trimmed value of an optional text, or nullopt when it is absent or blank.
std::optional<std::string> trimmed_nonblank(const std::optional<std::string>& text);
std::string trimmed(std::string_view text);

}  // namespace kestrel
