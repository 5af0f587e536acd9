/*
 * Encodes captured PCM into audio requests and queues them for the current transport, or leaves
 * them in the session's carry-over when that queue refuses. ast2_audio_sink handles one captured
 * chunk; ast2_switch_audio_to moves unsent and waiting audio over to the next transport. Both hold
 * the carry-over's lock while they read or replace the session's slots and use the queue, so a
 * chunk falls wholly before or after a switch. The sent events go out once the lock is released.
 */
#include "commands/ast/ast2_audio_sink.h"

#include <fmt/format.h>

#include <vector>

#include "commands/ast/ast2_speech_diagnostics.h"
#include "commands/ast/ast2_wire.h"
#include "logging/session_log.h"

namespace kestrel {
namespace {

void log_sink_error(const Ast2Session& session, const char* stage, const std::string& error) {
  log_error_line("[doubao-ast2] ast2.session.error route=" + session.route() +
                 " sessionId=" + session.session_id + " stage=" + stage + " error=" + error);
}

// The request carries the connect and session ids of one transport, so audio that moves to another
// must be encoded again, not passed on as queued bytes.
Result<std::string> encode_audio(const Ast2Session& session, const Ast2TransportSlots& slots,
                                 std::span<const std::uint8_t> pcm) {
  return encode_ast2_request(build_ast2_request(session.config, session.resource_id,
                                                slots.connect_id, slots.doubao_session_id,
                                                ast2_event::kAudioTask, pcm, 0));
}

void report_sent(Ast2Session& session, const std::string& doubao_session_id,
                 std::span<const std::uint8_t> pcm, std::uint64_t captured_at_ms) {
  const std::uint16_t peak = peak_sample_level(pcm);
  session.events.send(Json{{"type", "ast2.audio_sent"},
                           {"route", session.route()},
                           {"sessionId", session.session_id},
                           {"doubaoSessionId", doubao_session_id},
                           {"bytes", pcm.size()},
                           {"peak", peak},
                           {"receivedAt", captured_at_ms}});
  log_info_line("[doubao-ast2] ast2.audio_sent route=" + session.route() +
                " sessionId=" + session.session_id + " bytes=" + std::to_string(pcm.size()) +
                " peak=" + std::to_string(peak) + " receivedAt=" + std::to_string(captured_at_ms));
}

// The audio requests an ended transport's writer never sent, as chunks again: they were reported
// when they were queued.
std::vector<Ast2CarriedChunk> unsent_audio(Ast2OutboundQueue& queue) {
  std::vector<Ast2CarriedChunk> chunks;
  for (const std::string& message : queue.take_unsent()) {
    ast2::Ast2Request request;
    // Only audio moves on; requests of other kinds, and messages that do not parse, are left out.
    if (!request.ParseFromString(message) || request.event() != ast2_event::kAudioTask) continue;
    const std::string& data = request.source_audio().binary_data();
    // The capture time is set to 0 and is not read later, because chunks marked as reported are
    // skipped when the sent events go out.
    chunks.push_back(
        Ast2CarriedChunk{std::vector<std::uint8_t>(data.begin(), data.end()), 0, true});
  }
  return chunks;
}

}  // namespace

// The division rounds down to whole milliseconds: 3,199 bytes give 99 and are refused, 6,431 give
// 200 and pass, 6,432 give 201 and are refused.
bool ast2_chunk_duration_ok(std::size_t bytes) {
  const std::size_t ms = bytes * 1000 / 32000;
  return ms >= 100 && ms <= 200;
}

void ast2_audio_sink(Ast2Session& session, std::span<const std::uint8_t> pcm,
                     std::uint64_t captured_at_ms) {
  if (session.stopped) return;
  Ast2TransportSlots slots;
  bool first_drop = false;
  {
    // The lock must come before the slots are read. Otherwise a switch could finish in between,
    // and this chunk would be refused by the old queue and kept too late for the new transport.
    auto lock = session.audio_carry.lock();
    slots = session.slots();
    // Before the first ready transport there is nowhere to send to: dropped without a word.
    if (slots.doubao_session_id.empty() || !slots.outbound) return;
    if (!ast2_chunk_duration_ok(pcm.size())) {
      // Released before logging, so that a switch does not wait for the log line.
      lock.unlock();
      log_sink_error(session, "audio_validate",
                     "ASR_AUDIO_INVALID|downlink chunk duration must be 100-200ms");
      return;
    }
    auto encoded = encode_audio(session, slots, pcm);
    if (!encoded) {
      lock.unlock();
      log_sink_error(session, "audio_encode", encoded.error());
      return;
    }
    // Between two transports the queue is the ended one's, which refuses: the chunk waits for
    // the next one, which reports it when it sends it.
    if (!slots.outbound->push(std::move(*encoded))) {
      first_drop = session.audio_carry.keep(
          Ast2CarriedChunk{std::vector<std::uint8_t>(pcm.begin(), pcm.end()), captured_at_ms});
      // Clears the id in the local copy only, as the mark for the code below that nothing was sent
      // and no event is due.
      slots.doubao_session_id.clear();
    }
  }
  if (first_drop) {
    log_info_line(
        fmt::format("[doubao-ast2] ast2.audio_carry.full route={} sessionId={} limitMs={} "
                    "(the oldest waiting audio is dropped until the next transport is ready)",
                    session.route(), session.session_id, session.timing.audio_carry_limit.count()));
  }
  if (!slots.doubao_session_id.empty()) {
    report_sent(session, slots.doubao_session_id, pcm, captured_at_ms);
  }
}

void ast2_switch_audio_to(Ast2Session& session, Ast2TransportSlots next) {
  Ast2CarriedAudio carried;
  {
    auto lock = session.audio_carry.lock();
    Ast2TransportSlots previous = session.slots();
    if (previous.outbound) {
      // Closed before its rest is taken. That rest is older than the audio kept after the queue
      // began to refuse, so it goes in front.
      previous.outbound->close();
      session.audio_carry.keep_older(unsent_audio(*previous.outbound));
    }
    carried = session.audio_carry.take();
    // Queued before the slots are replaced: the capture thread cannot reach `next` until the lock
    // is free, so new chunks line up behind the waiting ones.
    for (const auto& chunk : carried.chunks) {
      auto encoded = encode_audio(session, next, chunk.pcm);
      if (!encoded) {
        log_sink_error(session, "audio_encode", encoded.error());
        continue;
      }
      (void)next.outbound->push(std::move(*encoded));
    }
    session.replace_slots(next);
  }
  if (carried.chunks.empty() && carried.dropped_chunks == 0) return;
  log_info_line(
      fmt::format("[doubao-ast2] ast2.audio_carried route={} sessionId={} chunks={} carriedMs={} "
                  "droppedChunks={} droppedMs={}",
                  session.route(), session.session_id, carried.chunks.size(), carried.carried_ms(),
                  carried.dropped_chunks, carried.dropped_ms));
  // Chunks from the ended queue had their event when they were first queued; only those that went
  // straight into the carry-over are still due one.
  for (const auto& chunk : carried.chunks) {
    if (!chunk.reported) {
      report_sent(session, next.doubao_session_id, chunk.pcm, chunk.captured_at_ms);
    }
  }
}

}  // namespace kestrel
