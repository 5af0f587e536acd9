#include "commands/ast/ast2_audio_sink.h"

#include "commands/ast/ast2_speech_diagnostics.h"
#include "commands/ast/ast2_wire.h"
#include "logging/session_log.h"

namespace kestrel {
namespace {

void log_sink_error(const Ast2Session& session, const char* stage, const std::string& error) {
  log_error_line("[doubao-ast2] ast2.session.error route=" + session.route() +
                 " sessionId=" + session.session_id + " stage=" + stage + " error=" + error);
}

}  // namespace

bool ast2_chunk_duration_ok(std::size_t bytes) {
  const std::size_t ms = bytes * 1000 / 32000;
  return ms >= 100 && ms <= 200;
}

void ast2_audio_sink(Ast2Session& session, std::span<const std::uint8_t> pcm,
                     std::uint64_t captured_at_ms) {
  if (session.stopped) return;
  // Before the first ready transport there is nowhere to send to: dropped without a word.
  Ast2TransportSlots slots = session.slots();
  if (slots.doubao_session_id.empty() || !slots.outbound) return;

  if (!ast2_chunk_duration_ok(pcm.size())) {
    log_sink_error(session, "audio_validate",
                   "ASR_AUDIO_INVALID|downlink chunk duration must be 100-200ms");
    return;
  }
  auto encoded = encode_ast2_request(build_ast2_request(session.config, session.resource_id,
                                                        slots.connect_id, slots.doubao_session_id,
                                                        ast2_event::kAudioTask, pcm, 0));
  if (!encoded) {
    log_sink_error(session, "audio_encode", encoded.error());
    return;
  }
  // Between two transports the queue is the ended one's, which refuses: the chunk is lost.
  if (!slots.outbound->push(std::move(*encoded))) {
    log_sink_error(session, "audio_send", "channel closed");
    return;
  }
  const std::uint16_t peak = peak_sample_level(pcm);
  session.events.send(Json{{"type", "ast2.audio_sent"},
                           {"route", session.route()},
                           {"sessionId", session.session_id},
                           {"doubaoSessionId", slots.doubao_session_id},
                           {"bytes", pcm.size()},
                           {"peak", peak},
                           {"receivedAt", captured_at_ms}});
  log_info_line("[doubao-ast2] ast2.audio_sent route=" + session.route() +
                " sessionId=" + session.session_id + " bytes=" + std::to_string(pcm.size()) +
                " peak=" + std::to_string(peak) + " receivedAt=" + std::to_string(captured_at_ms));
}

}  // namespace kestrel
