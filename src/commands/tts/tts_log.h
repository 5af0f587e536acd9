// The plain log lines of the live speech commands and sessions, on standard error only. The "key="
// of a line is the utterance key; the service key never appears in any line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel {

struct PreparedTtsRequest;

struct TtsLogContext {
  std::string utterance_key;
  std::string generation_token;
  std::string playback_device_id;  // "none" when there is none
  std::string route;
};

using TtsLogExtras = std::vector<std::pair<std::string, std::string>>;

TtsLogContext formal_log_context(const PreparedTtsRequest& request);
TtsLogContext formal_log_context(const std::string& route, const std::string& utterance_key,
                                 const std::string& generation_token,
                                 const std::optional<std::string>& playback_device_id);

// "{tag} {event} route={} playbackDeviceId={} key={} token={}" and " name=value" per extra; the
// tag is "[formal-uplink-tts]" for the route "uplink" exactly, else "[formal-downlink-tts]".
std::string formal_tts_log_line(const TtsLogContext& context, std::string_view event,
                                const TtsLogExtras& extras = {});
void formal_tts_log(const TtsLogContext& context, std::string_view event,
                    const TtsLogExtras& extras = {});

// The part before the first "|", trimmed; `fallback` when that is empty.
std::string tts_error_code_of(std::string_view error_text, std::string_view fallback);

}  // namespace kestrel
