/*
 * Turns playback updates into status events, logs them and sends them to the page.
 * apply_tts_playback_update changes the tracker and picks the status, build_tts_status_event makes
 * and checks the event, and emit_tts_playback_status logs and sends it. A result is an error, an
 * empty optional when there is nothing to report, or an event. The tracker is changed here without
 * a lock, so calls on one tracker must not overlap.
 */
#include "commands/tts/tts_playback_tracker.h"

#include <fmt/format.h>

#include <cstdio>

#include "commands/tts/tts_log.h"
#include "logging/console.h"

namespace kestrel {

namespace {

// Joins several lambdas into one callable, so that std::visit picks the branch by the update's
// type. An update type without a matching branch fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

using MaybeEvent = Result<std::optional<PlaybackStatusEvent>>;

// Wraps a built event in the optional that the update branches return, passing a build error on
// unchanged.
MaybeEvent give(TtsPlaybackTracker& tracker, const std::string& status,
                const std::optional<std::string>& code = std::nullopt,
                const std::optional<std::string>& reason = std::nullopt) {
  auto event = build_tts_status_event(tracker, status, code, reason);
  if (!event) return std::move(event).take_error();
  return std::optional<PlaybackStatusEvent>(std::move(*event));
}

// Works for every kind of update because each has a token member; a new kind needs one too. The
// reference lives as long as the update.
const std::string& token_of(const TtsPlaybackUpdate& update) {
  return std::visit([](const auto& u) -> const std::string& { return u.token; }, update);
}

std::string millis(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

// Quoted with the special characters escaped, as a reader of the console expects.
std::string quoted(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  for (char c : *value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\")";
}

}  // namespace

// The identity is checked before a tracker exists, so a bad route, key, token or device is refused
// here and not at the first event.
Result<TtsPlaybackTracker> new_tts_playback_tracker(const PreparedTtsRequest& r) {
  auto identity =
      check_playback_identity(r.route, r.utterance_key, r.generation_token, r.playback_device_id);
  if (!identity) return std::move(identity).take_error();
  TtsPlaybackTracker tracker;
  tracker.identity = std::move(*identity);
  return tracker;
}

Result<PlaybackStatusEvent> build_tts_status_event(TtsPlaybackTracker& tracker,
                                                   const std::string& status,
                                                   const std::optional<std::string>& code,
                                                   const std::optional<std::string>& reason) {
  auto event = make_playback_status_event(tracker.identity, status, code, reason);
  if (!event) return event;
  // An event that fails this check against the tracker's emitted record is replaced by the error,
  // so callers neither log nor send it.
  auto checked = check_playback_status_event(tracker.emitted, *event);
  if (!checked) return std::move(checked).take_error();
  return event;
}

MaybeEvent apply_tts_playback_update(TtsPlaybackTracker& tracker, const TtsPlaybackUpdate& update) {
  // After completed or failed, later updates are ignored without an error, as are updates carrying
  // another generation's token. Neither touches the counters or times.
  if (tracker.finished) return std::optional<PlaybackStatusEvent>();
  if (token_of(update) != tracker.identity.generation_token) {
    return std::optional<PlaybackStatusEvent>();
  }
  auto& id = tracker.identity;
  return std::visit(
      Overloaded{
          [&](const tts_update::PcmReceived& u) -> MaybeEvent {
            // Refused before the time and the count change, so an empty chunk cannot pass for the
            // first one.
            if (u.bytes == 0) return fail("TTS_PCM_CHUNK_EMPTY");
            // The time is set before give because the event is built from the identity. With
            // chunks at 120 and 140 ms, the first reports first_chunk and the second reports
            // nothing, leaving the time at 120.
            if (!id.first_pcm_chunk_ms) id.first_pcm_chunk_ms = u.ms;
            if (++tracker.chunks_received == 1) return give(tracker, "first_chunk");
            return std::optional<PlaybackStatusEvent>();
          },
          [&](const tts_update::PcmAppended& u) -> MaybeEvent {
            if (u.bytes == 0) return fail("TTS_PCM_CHUNK_EMPTY");
            if (!id.first_pcm_append_ms) id.first_pcm_append_ms = u.ms;
            // Appended chunks have their own count and time, so buffered is reported once,
            // independently of first_chunk.
            if (++tracker.chunks_appended == 1) return give(tracker, "buffered");
            return std::optional<PlaybackStatusEvent>();
          },
          [&](const tts_update::Playing& u) -> MaybeEvent {
            if (tracker.playing) return std::optional<PlaybackStatusEvent>();
            // Set before the event is built: repeated Playing updates stay silent even if this
            // build fails.
            tracker.playing = true;
            if (!id.audible_total_latency_ms) id.audible_total_latency_ms = u.ms;
            return give(tracker, "playing");
          },
          [&](const tts_update::Completed&) -> MaybeEvent {
            // Finishing comes first, so the tracker is closed even when the completed event is
            // refused.
            tracker.finished = true;
            return give(tracker, "completed");
          },
          [&](const tts_update::Status& u) -> MaybeEvent { return give(tracker, u.status); },
          [&](const tts_update::Failed& u) -> MaybeEvent {
            tracker.finished = true;
            return give(tracker, "failed", u.code, u.reason);
          },
      },
      update);
}

std::string tts_playback_status_line(const PlaybackStatusEvent& e) {
  return fmt::format(
      "[doubao-tts] tts.playback route={} utteranceKey={} generationToken={} status={} "
      "firstPcmChunkMs={} firstPcmAppendMs={} audibleTotalLatencyMs={} errorCode={} "
      "errorReason={}",
      e.route, e.utterance_key, e.generation_token, e.status, millis(e.first_pcm_chunk_ms),
      millis(e.first_pcm_append_ms), millis(e.audible_total_latency_ms), quoted(e.error_code),
      quoted(e.error_reason));
}

MaybeEvent emit_tts_playback_status(TtsPlaybackTracker& tracker, const TtsPlaybackUpdate& update,
                                    EventChannel& channel) {
  auto event = apply_tts_playback_update(tracker, update);
  // Errors and empty results go back to the caller before anything is logged or sent.
  if (!event || !*event) return event;
  write_console_line(ConsoleStream::error, tts_playback_status_line(**event));
  // A lost status (page gone, text not writable) must not end the session.
  if (auto text = write_playback_status_event_json(**event)) channel.send_text(std::move(*text));
  return event;
}

MaybeEvent report_tts_failure(TtsPlaybackTracker& tracker, std::uint64_t elapsed_ms,
                              const std::string& code, const std::string& reason,
                              EventChannel& channel) {
  // The token comes from the tracker itself, so this update cannot be taken for another
  // generation's. Once the tracker has finished, the result is empty and no second failure line is
  // written.
  auto event = emit_tts_playback_status(
      tracker, tts_update::Failed{tracker.identity.generation_token, code, reason}, channel);
  if (event && *event) {
    const auto& e = **event;
    // Joins code and reason with a bar when both are present, as in "A|b"; one alone stands by
    // itself, and with neither the line says "unknown".
    std::string error = e.error_code && e.error_reason ? *e.error_code + "|" + *e.error_reason
                        : e.error_code                 ? *e.error_code
                        : e.error_reason               ? *e.error_reason
                                                       : "unknown";
    formal_tts_log(formal_log_context(e.route, e.utterance_key, e.generation_token,
                                      tracker.identity.playback_device_id),
                   "failed", {{"elapsedMs", std::to_string(elapsed_ms)}, {"error", error}});
  }
  return event;
}

}  // namespace kestrel
