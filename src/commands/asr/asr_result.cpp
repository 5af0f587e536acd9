/*
 * Turns a reply's JSON into an event and the event back into JSON for the page or into console
 * lines. Parsing is strict about one thing only, that the payload is JSON: fields that are absent
 * or of the wrong type leave defaults, and unusable utterances are dropped. The untouched payload
 * travels along in rawResult, so what was skipped here still reaches the page.
 */
#include "commands/asr/asr_result.h"

#include <fmt/format.h>

#include "lib/utf8.h"

namespace kestrel {
namespace {

// A missing, fractional or non-numeric time reads as 0, as does one too large for a signed 64-bit
// value: 1200 gives 1200, while 12.5 and 9223372036854775808 both give 0.
std::int64_t time_field(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  // is_number_integer is also true for unsigned values, so these are excluded here and get the
  // range check below.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto n = it->get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n);
  }
  return 0;
}

}  // namespace

std::optional<AsrUtterance> read_asr_utterance(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto text = value.find("text");
  if (text == value.end() || !text->is_string()) return std::nullopt;
  std::string trimmed(utf8::trim(text->get_ref<const std::string&>()));
  if (trimmed.empty()) return std::nullopt;
  AsrUtterance out;
  out.text = std::move(trimmed);
  out.start_time = time_field(value, "start_time");
  out.end_time = time_field(value, "end_time");
  auto definite = value.find("definite");
  // Only a JSON true counts; 1 or "true" reads as false, and get<bool> is never called on another
  // type.
  out.definite = definite != value.end() && definite->is_boolean() && definite->get<bool>();
  return out;
}

Result<AsrResultEvent> parse_asr_result_payload(std::string_view route, std::string_view payload,
                                                std::int64_t received_at) {
  Json parsed;
  try {
    parsed = parse_peer_json(payload);
  } catch (const Json::exception& e) {
    // The reader quotes the bytes it stopped at, which may cut a character in two.
    return fail("ASR_JSON_PARSE_FAILED|" + utf8::make_valid(e.what()));
  }
  AsrResultEvent event;
  event.route = std::string(route);
  event.receivedAt = received_at;
  // Points into `parsed`, at the root or at its "result" member, so {"result":{"text":" hi "}} and
  // {"text":" hi "} both give the text "hi". A "result" that is present but not an object is not
  // replaced by the root: the event then has no text or utterances, yet parsing succeeds.
  const Json* result = &parsed;
  if (parsed.is_object()) {
    if (auto it = parsed.find("result"); it != parsed.end()) result = &*it;
  }
  if (result->is_object()) {
    if (auto list = result->find("utterances"); list != result->end() && list->is_array()) {
      for (const Json& element : *list) {
        if (auto utterance = read_asr_utterance(element)) {
          event.utterances.push_back(std::move(*utterance));
        }
      }
    }
    if (auto text = result->find("text"); text != result->end() && text->is_string()) {
      event.resultText = std::string(utf8::trim(text->get_ref<const std::string&>()));
    }
  }
  // Moved last, because `result` and the iterators above refer to the tree inside `parsed`.
  event.rawResult = std::move(parsed);
  return event;
}

Json write_asr_utterance_json(const AsrUtterance& u) {
  return Json{{"text", u.text},
              {"start_time", u.start_time},
              {"end_time", u.end_time},
              {"definite", u.definite}};
}

Json write_asr_result_event(const AsrResultEvent& event) {
  // Starts as an explicit array so that an event without utterances is written as [] and not null.
  Json utterances = Json::array();
  for (const auto& u : event.utterances) utterances.push_back(write_asr_utterance_json(u));
  return Json{{"type", event.type},
              {"route", event.route},
              {"resultText", event.resultText},
              {"utterances", std::move(utterances)},
              {"rawResult", event.rawResult},
              {"receivedAt", event.receivedAt}};
}

// The result line comes first even when the text is empty, so an event with two utterances gives
// three lines.
std::vector<std::string> format_asr_result_lines(const AsrResultEvent& event) {
  std::vector<std::string> lines;
  lines.push_back(
      fmt::format("[doubao-asr] result_text route={} text={}", event.route, event.resultText));
  for (const auto& u : event.utterances) {
    lines.push_back(
        fmt::format("[doubao-asr] utterance route={} definite={} start={} end={} text={}",
                    event.route, u.definite, u.start_time, u.end_time, u.text));
  }
  return lines;
}

}  // namespace kestrel
