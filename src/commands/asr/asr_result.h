// One reply of the recognition service as the page receives it: the "asr.result" event with the
// recognised text, its utterances and the whole payload, and the console lines it is echoed as.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.h"
#include "lib/result.h"

namespace kestrel {

struct AsrUtterance {
  std::string text;  // trimmed, never empty
  std::int64_t start_time = 0;
  std::int64_t end_time = 0;
  bool definite = false;
};

struct AsrResultEvent {
  std::string type = "asr.result";
  std::string route;
  std::string resultText;
  std::vector<AsrUtterance> utterances;
  Json rawResult;
  std::int64_t receivedAt = 0;
};

// "ASR_JSON_PARSE_FAILED|{}" when the payload is not one JSON value.
Result<AsrResultEvent> parse_asr_result_payload(std::string_view route, std::string_view payload,
                                                std::int64_t received_at);
std::optional<AsrUtterance> read_asr_utterance(const Json& value);

Json write_asr_utterance_json(const AsrUtterance& utterance);
Json write_asr_result_event(const AsrResultEvent& event);

// "[doubao-asr] result_text ..." and one "[doubao-asr] utterance ..." line per utterance.
std::vector<std::string> format_asr_result_lines(const AsrResultEvent& event);
// To standard output only; line breaks in the service's text are escaped.
void log_asr_result(const AsrResultEvent& event);

}  // namespace kestrel
