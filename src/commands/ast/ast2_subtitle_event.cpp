/*
 * Reports a merged subtitle twice, as a log line and as a JSON event sent through the gate. The
 * text and segment number come from the caller, while the phase and the start and end times are
 * taken from the service's response.
 */
#include "commands/ast/ast2_subtitle_event.h"

#include "commands/ast/ast2_clock.h"
#include "commands/ast/ast2_wire.h"
#include "logging/session_log.h"

namespace kestrel {

// Source and translation codes share the same names, so the phase alone does not tell the streams
// apart; the event's type does.
std::string_view ast2_subtitle_phase_name(int event_code) {
  switch (event_code) {
    case ast2_event::kSourceSubtitleStart:
    case ast2_event::kTranslationSubtitleStart:
      return "start";
    case ast2_event::kSourceSubtitleEnd:
    case ast2_event::kTranslationSubtitleEnd:
      return "end";
    default:
      return "response";
  }
}

void emit_ast2_subtitle(Ast2EventGate& events, std::string_view type, std::string_view route,
                        std::string_view session_id, const ast2::TranslateResponse& response,
                        const std::string& text, std::uint64_t segment_index) {
  if (text.empty()) return;
  // Copied into a std::string because the log line below is built with +, which does not join a
  // string and a string_view.
  const std::string phase(ast2_subtitle_phase_name(response.event()));
  // The key leaves out type and phase, so all updates of a sentence, and a source and translation
  // with the same segment number, get the same key. Segment 4 ends in ":subtitle:4".
  const std::string utterance_key = "ast2:" + std::string(route) + ":" + std::string(session_id) +
                                    ":subtitle:" + std::to_string(segment_index);
  log_info_line("[doubao-ast2] " + std::string(type) + " route=" + std::string(route) +
                " phase=" + phase + " segmentIndex=" + std::to_string(segment_index) +
                " startTime=" + std::to_string(response.start_time()) +
                " endTime=" + std::to_string(response.end_time()) + " text=" + text);
  // The page derives the translated text from the type; all three text keys carry this stream's.
  events.send(Json{{"type", type},
                   {"route", route},
                   {"phase", phase},
                   {"sessionId", session_id},
                   {"text", text},
                   {"sourceText", text},
                   {"translatedText", text},
                   {"utteranceKey", utterance_key},
                   {"segmentIndex", segment_index},
                   {"startTime", response.start_time()},
                   {"endTime", response.end_time()},
                   {"receivedAt", ast2_unix_millis_now()}});
}

}  // namespace kestrel
