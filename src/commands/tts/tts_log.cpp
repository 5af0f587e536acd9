/*
 * Builds the formal speech log lines from a context and a list of extras, and writes them to
 * standard error. Both context builders end in the same one, so a missing playback device reads
 * "none" whichever is used. Error texts are cut down to their code separately.
 */
#include "commands/tts/tts_log.h"

#include <fmt/format.h>

#include <cstdio>

#include "commands/tts/tts_prepared_request.h"
#include "lib/utf8.h"
#include "logging/console.h"

namespace kestrel {

TtsLogContext formal_log_context(const std::string& route, const std::string& utterance_key,
                                 const std::string& generation_token,
                                 const std::optional<std::string>& playback_device_id) {
  return TtsLogContext{utterance_key, generation_token, playback_device_id.value_or("none"), route};
}

TtsLogContext formal_log_context(const PreparedTtsRequest& r) {
  return formal_log_context(r.route, r.utterance_key, r.generation_token, r.playback_device_id);
}

std::string formal_tts_log_line(const TtsLogContext& c, std::string_view event,
                                const TtsLogExtras& extras) {
  const char* tag = c.route == "uplink" ? "[formal-uplink-tts]" : "[formal-downlink-tts]";
  std::string line =
      fmt::format("{} {} route={} playbackDeviceId={} key={} token={}", tag, event, c.route,
                  c.playback_device_id, c.utterance_key, c.generation_token);
  // Extras follow the fixed fields in the order given, with values unquoted: the pair elapsedMs
  // and 12 adds " elapsedMs=12".
  for (const auto& [name, value] : extras) line += fmt::format(" {}={}", name, value);
  return line;
}

void formal_tts_log(const TtsLogContext& context, std::string_view event,
                    const TtsLogExtras& extras) {
  write_console_line(ConsoleStream::error, formal_tts_log_line(context, event, extras));
}

std::string tts_error_code_of(std::string_view error_text, std::string_view fallback) {
  // Without a bar, find gives npos and substr keeps the whole text. "A|b" gives "A", while "|b"
  // gives the fallback.
  const std::string_view code = utf8::trim(error_text.substr(0, error_text.find('|')));
  return std::string(code.empty() ? fallback : code);
}

}  // namespace kestrel
