/*
 * Reads one transport until it ends, turning the service's messages into page events and played
 * speech, and says why it ended. Each binary message is decoded and dispatched before the next
 * read, so the sentence state is changed by one step at a time. A sentence moves from its start
 * through audio chunks to its end, and device work goes to the blocking pool while the coroutine
 * waits. Subtitle and sentence counters belong to the caller, while the playback handle and
 * sentence flags last only as long as this loop.
 */
#include "commands/ast/ast2_receive_loop.h"

#include <span>

#include "audio/playback/playback_stream.h"
#include "commands/ast/ast2_clock.h"
#include "commands/ast/ast2_speech_diagnostics.h"
#include "commands/ast/ast2_subtitle_event.h"
#include "commands/ast/ast2_wire.h"
#include "commands/playback/playback_status_event.h"
#include "lib/runtime.h"
#include "lib/utf8.h"
#include "logging/session_log.h"

namespace kestrel {

namespace asio = boost::asio;

namespace {

using Outcome = Ast2ReceiveOutcome;

Outcome transport_error(std::string text) {
  return Outcome{Outcome::Kind::transport_error, std::move(text)};
}

// Copies nothing: the view is valid only while the string lives and is not changed.
std::span<const std::uint8_t> bytes_of(const std::string& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

// "CODE|detail" split for a failed status; a text without a code is all reason.
std::pair<std::string, std::string> split_error(const std::string& text,
                                                const std::string& fallback_code) {
  // Splits at the first bar only, so later bars stay in the reason: "A|b|c" gives "A" and "b|c".
  auto bar = text.find('|');
  if (bar == std::string::npos) return {fallback_code, text};
  return {text.substr(0, bar), text.substr(bar + 1)};
}

// Serves a single transport. Its flags track the current sentence: "first_chunk" sets
// awaiting_final_status_, the first successful append sets sentence_playing_, and a device failure
// sets sentence_failed_ until the next sentence starts.
class ReceiveLoop {
 public:
  ReceiveLoop(Ast2SessionPtr session, std::shared_ptr<SecureWebSocket> transport,
              Ast2SessionCounters& counters)
      : s_(std::move(session)), transport_(std::move(transport)), counters_(counters) {
    // The counters may already hold values from an earlier transport, so the subtitle state is
    // prepared first and the keys are built from the sentence index as it stands.
    begin_subtitles_on_new_transport(counters_.source_subtitle, counters_.translation_subtitle);
    rebuild_keys();
  }

  asio::awaitable<Outcome> run() {
    Outcome outcome = co_await read_until_end();
    // However the reading ended, a stopped session's transport ended because of the stop.
    if (s_->stopped) outcome = Outcome{Outcome::Kind::stopped, {}};
    // Runs after the outcome has been settled, because leave() reports an unfinished sentence as
    // failed for every kind except stopped.
    co_await leave(outcome);
    co_return outcome;
  }

 private:
  const std::string& route() const { return s_->route(); }

  // For route "uplink", session "abc" and sentence 3 the key is "ast2:uplink:abc:tts:3", and the
  // token is that key with ":token" added. It must run after every change of sentence_index, or
  // events would carry the previous sentence's key.
  void rebuild_keys() {
    utterance_key_ = "ast2:" + route() + ":" + s_->session_id +
                     ":tts:" + std::to_string(counters_.sentence_index);
    generation_token_ = utterance_key_ + ":token";
  }

  void status(const std::string& name, std::optional<std::uint64_t> chunk_ms,
              std::optional<std::uint64_t> append_ms, std::optional<std::uint64_t> total_ms,
              std::optional<std::string> code = std::nullopt,
              std::optional<std::string> reason = std::nullopt) {
    emit_ast2_tts_status(s_->events, route(), utterance_key_, generation_token_, name, chunk_ms,
                         append_ms, total_ms, std::move(code), std::move(reason));
  }

  Json speech_event(const char* type, std::uint64_t ms) const {
    return Json{{"type", type},
                {"route", route()},
                {"sessionId", s_->session_id},
                {"utteranceKey", utterance_key_},
                {"generationToken", generation_token_},
                {"elapsedMs", ms},
                {"receivedAt", ast2_unix_millis_now()}};
  }

  // Finishes the open stream off the strand: a finish waits for the device.
  asio::awaitable<void> release_stream() {
    if (!playback_.has_stream()) co_return;
    // The handle moves into the task, so its destructor, which may wait for the device, runs on
    // the blocking pool and not on the strand.
    auto release = [handle = std::move(playback_)]() mutable {
      PlaybackHandle released = std::move(handle);  // finished as on drop, result ignored
      return true;
    };
    (void)co_await runtime::run_blocking(std::move(release));
    // Puts a fresh empty handle in place of the moved-from one, ready for the next sentence to
    // open a stream.
    playback_ = PlaybackHandle();
  }

  asio::awaitable<Outcome> read_until_end() {
    for (;;) {
      // A stop lets the transport go with FinishSession, and what the service says until it has
      // finished is as much this transport's as anything before: it is read and acted on.
      WebSocketMessage item = co_await transport_->read();
      if (item.kind == WebSocketMessage::Kind::ended)
        co_return transport_error("websocket read ended");
      // Text messages are skipped; only a binary one leaves the switch and goes on to decoding.
      switch (item.kind) {
        case WebSocketMessage::Kind::failed:
          co_return transport_error(item.payload);
        case WebSocketMessage::Kind::closed:
          co_return transport_error("websocket closed");
        case WebSocketMessage::Kind::text:
        case WebSocketMessage::Kind::ended:
          continue;
        case WebSocketMessage::Kind::binary:
          break;
      }
      // One message that cannot be decoded ends this transport; it is not skipped.
      auto response = decode_translate_response(item.payload);
      if (!response) co_return transport_error("AST2_PROTO_DECODE_FAILED|" + response.error());
      // An empty result means keep reading; an outcome ends the loop.
      if (auto end = co_await dispatch(*response)) co_return *end;
    }
  }

  // Only a finished session, a failed session or audio in the wrong format yields an outcome.
  // Device failures are dealt with inside the sentence handlers, and events not listed here are
  // ignored.
  asio::awaitable<std::optional<Outcome>> dispatch(const ast2::TranslateResponse& r) {
    switch (r.event()) {
      case ast2_event::kSessionFinished:
        co_return Outcome{Outcome::Kind::remote_finished, {}};
      case ast2_event::kSessionFailed: {
        std::string detail = ast2_response_error_detail(r);
        log_error_line("[doubao-ast2] ast2.session.error route=" + route() +
                       " sessionId=" + s_->session_id + " stage=session_failed error=" + detail);
        co_return Outcome{Outcome::Kind::remote_failed, detail};
      }
      case ast2_event::kTtsSentenceStart:
        co_await sentence_start();
        co_return std::nullopt;
      case ast2_event::kTtsSentenceEnd:
        co_return co_await sentence_end();
      case ast2_event::kTtsAudio:
        co_return co_await speech_chunk(r);
      case ast2_event::kSourceSubtitleStart:
      case ast2_event::kSourceSubtitleResponse:
      case ast2_event::kSourceSubtitleEnd:
        // The distance from the start event selects the phase, which relies on the start, response
        // and end codes being consecutive: start gives 0, response gives 1, and anything else
        // counts as the end.
        subtitle(r, counters_.source_subtitle, "ast2.subtitle.source",
                 r.event() - ast2_event::kSourceSubtitleStart);
        co_return std::nullopt;
      case ast2_event::kTranslationSubtitleStart:
      case ast2_event::kTranslationSubtitleResponse:
      case ast2_event::kTranslationSubtitleEnd:
        subtitle(r, counters_.translation_subtitle, "ast2.subtitle.translation",
                 r.event() - ast2_event::kTranslationSubtitleStart);
        co_return std::nullopt;
      default:
        co_return std::nullopt;
    }
  }

  void subtitle(const ast2::TranslateResponse& r, SubtitleAccumulator& acc, const char* type,
                int phase_offset) {
    const SubtitlePhase phase = phase_offset == 0   ? SubtitlePhase::start
                                : phase_offset == 1 ? SubtitlePhase::response
                                                    : SubtitlePhase::end;
    // The merge may yield nothing to show, and then no event is sent.
    if (auto merged = merge_ast2_subtitle(acc, phase, r.text())) {
      emit_ast2_subtitle(s_->events, type, route(), s_->session_id, r, merged->text,
                         merged->segment_index);
    }
  }

  asio::awaitable<void> sentence_start() {
    // The index moves before the keys are rebuilt, so everything reported from here on names the
    // new sentence. The old stream is released before the flags are reset, and the next chunk can
    // then open a new one.
    counters_.sentence_index += 1;
    rebuild_keys();
    co_await release_stream();
    sentence_playing_ = false;
    awaiting_final_status_ = false;
    sentence_failed_ = false;
  }

  // The output device failing (unplugged headphones) is local: the service and its connection are
  // well, and reconnecting would lose the customer's words for nothing. Only this sentence fails;
  // its remaining audio is dropped, and the next sentence opens the device again, so speech comes
  // back when the device does.
  asio::awaitable<void> fail_sentence_playback(const std::string& step, const std::string& error) {
    log_error_line("[doubao-ast2] ast2.session.error route=" + route() +
                   " sessionId=" + s_->session_id + " stage=" + step + " error=" + error);
    // The step name, such as "playback_append", becomes the error code the page receives, and the
    // device's message becomes the reason.
    status("failed", std::nullopt, std::nullopt, std::nullopt, step, error);
    awaiting_final_status_ = false;
    // From here speech_chunk and sentence_end return at once until sentence_start clears the flag.
    // Clearing awaiting_final_status_ above keeps leave() from sending a second "failed" for this
    // sentence.
    sentence_failed_ = true;
    co_await release_stream();
    playback_ = PlaybackHandle();  // a stream that failed to open leaves nothing to finish
  }

  // Reports the first audio of a sentence, checks the format and then plays the chunk. Only a
  // format mismatch ends the transport; a failed append ends just the sentence.
  asio::awaitable<std::optional<Outcome>> speech_chunk(const ast2::TranslateResponse& r) {
    // An empty chunk does not count as the first audio, so it neither sends "first_chunk" nor
    // opens a stream.
    if (r.data().empty() || sentence_failed_) co_return std::nullopt;
    // Read once on arrival, so every event and status for this chunk carries the same time, even
    // those sent after the append.
    const std::uint64_t ms = ast2_elapsed_ms(s_->started_at);
    // The view points into the decoded response, which read_until_end holds until dispatch
    // returns, so the bytes stay valid during the append on the pool.
    const auto data = bytes_of(r.data());
    const std::string& expected = s_->playback_format;
    const std::string format = sniff_audio_format(data, expected);
    const std::string head = head_hex(data, 16);
    const PcmLevelStats stats = pcm_level_stats(data, expected);
    const PlaybackRequest& request = s_->playback_request;
    // Any expected format other than "pcm_f32le" is reported as 16 bits.
    const std::uint32_t requested_bits = expected == "pcm_f32le" ? 32 : 16;

    // Runs once per sentence: a successful append sets sentence_playing_, a failed one sets
    // sentence_failed_, and a format mismatch ends the loop.
    if (!sentence_playing_) {
      log_info_line("[doubao-ast2] ast2.tts.first_audio route=" + route() +
                    " sessionId=" + s_->session_id + " bytes=" + std::to_string(data.size()) +
                    " elapsedMs=" + std::to_string(ms) + " requestedAudio=" + request.format + "/" +
                    std::to_string(request.sample_rate) + "/" + std::to_string(requested_bits) +
                    "/1 expectedPayload=" + expected + " audioFormat=" + format +
                    " peak=" + std::to_string(stats.peak) + " rms=" + std::to_string(stats.rms) +
                    " zeroCrossings=" + std::to_string(stats.zero_crossings) + " headHex=" + head);
      Json event = speech_event("ast2.tts.first_audio", ms);
      event["bytes"] = data.size();
      event["requestedAudioFormat"] = request.format;
      event["requestedAudioRate"] = request.sample_rate;
      event["requestedAudioChannels"] = request.channels;
      event["requestedAudioBits"] = requested_bits;
      event["expectedPayloadFormat"] = expected;
      event["audioFormat"] = format;
      event["peak"] = stats.peak;
      event["rms"] = stats.rms;
      event["zeroCrossings"] = stats.zero_crossings;
      event["headHex"] = head;
      s_->events.send(event);
      status("first_chunk", ms, std::nullopt, std::nullopt);
      // Once the page has seen "first_chunk" it is owed a final status; if the loop ends before
      // one is sent, leave() sends it.
      awaiting_final_status_ = true;
    }
    // Tested after the first-audio report, so the log and the page get the measured format and
    // leading bytes even when the chunk is refused. The outcome then passes through leave(), which
    // reports the sentence as failed under this code.
    if (format != expected) {
      co_return transport_error("AST2_TTS_AUDIO_FORMAT_UNSUPPORTED|expected " + expected +
                                " target audio but received " + format);
    }
    // The append waits until the audio is in the device buffer; it runs on the blocking pool so
    // that this session's writer and everything else on the runtime go on meanwhile.
    auto append = [this, data] {
      // Uses the playback_ member from a pool thread. This is sound only because the coroutine is
      // suspended until the append returns and nothing else touches the handle meanwhile.
      return append_playback_pcm(playback_, s_->playback_request, data);
    };
    auto appended = co_await runtime::run_blocking(std::move(append));
    if (!appended) {
      co_await fail_sentence_playback("playback_append", appended.error());
      co_return std::nullopt;
    }
    // Set only after the first append has succeeded, so "playing" is not reported for a device
    // that failed to open.
    if (!sentence_playing_) {
      sentence_playing_ = true;
      log_info_line("[doubao-ast2] ast2.tts.playback_started route=" + route() +
                    " sessionId=" + s_->session_id + " elapsedMs=" + std::to_string(ms));
      s_->events.send(speech_event("ast2.tts.playback_started", ms));
      status("playing", ms, ms, ms);
    }
    co_return std::nullopt;
  }

  // Finishes the stream on the blocking pool and reports "completed" only if that succeeded. The
  // time is taken before the wait, so it marks when the sentence's end arrived.
  asio::awaitable<std::optional<Outcome>> sentence_end() {
    if (sentence_failed_) co_return std::nullopt;  // its final status has gone out
    const std::uint64_t ms = ast2_elapsed_ms(s_->started_at);
    auto finish = [this] { return finish_playback(playback_); };
    auto finished = co_await runtime::run_blocking(std::move(finish));
    if (!finished) {
      // A failed finish costs only this sentence: the page gets "failed" in place of "completed",
      // and reading goes on.
      co_await fail_sentence_playback("playback_finish", finished.error());
      co_return std::nullopt;
    }
    log_info_line("[doubao-ast2] ast2.tts.playback_completed route=" + route() +
                  " sessionId=" + s_->session_id + " elapsedMs=" + std::to_string(ms));
    s_->events.send(speech_event("ast2.tts.playback_completed", ms));
    status("completed", std::nullopt, std::nullopt, ms);
    awaiting_final_status_ = false;
    co_return std::nullopt;
  }

  // Whatever ended the loop, a sentence whose first audio was reported and that will now never
  // complete is reported failed, so the page does not wait for it. The open stream is finished.
  asio::awaitable<void> leave(const Outcome& outcome) {
    // A stopped session sends no failure for its open sentence.
    if (awaiting_final_status_ && outcome.kind != Outcome::Kind::stopped) {
      std::pair<std::string, std::string> error;
      switch (outcome.kind) {
        case Outcome::Kind::transport_error:
          // "AST2_PROTO_DECODE_FAILED|detail" yields its own code and reason, while "websocket
          // closed" has no bar and so gets the fallback code with the whole text as reason.
          error = split_error(outcome.text, "AST2_TRANSPORT_ENDED");
          break;
        case Outcome::Kind::remote_failed:
          error = {"AST2_SESSION_FAILED", outcome.text};
          break;
        // Reached only by remote_finished, since stopped was excluded above.
        default:
          error = {"AST2_TRANSPORT_ENDED", "the service finished the session mid-sentence"};
          break;
      }
      status("failed", std::nullopt, std::nullopt, std::nullopt, error.first, error.second);
      awaiting_final_status_ = false;
    }
    // Done for every outcome, stopped included, so no stream is left open when the loop returns.
    co_await release_stream();
  }

  Ast2SessionPtr s_;
  std::shared_ptr<SecureWebSocket> transport_;
  // Held by reference so that counts carry on past this loop; the caller must keep the object
  // alive until the coroutine completes.
  Ast2SessionCounters& counters_;
  PlaybackHandle playback_;
  std::string utterance_key_;
  std::string generation_token_;
  bool sentence_playing_ = false;
  bool awaiting_final_status_ = false;  // "first_chunk" went out, "completed" not yet
  bool sentence_failed_ = false;        // its playback failed here; its audio is dropped
};

}  // namespace

asio::awaitable<Ast2ReceiveOutcome> ast2_session_receive_loop(
    Ast2SessionPtr session, std::shared_ptr<SecureWebSocket> transport,
    Ast2SessionCounters& counters) {
  // The loop object lives in this coroutine's frame, which keeps it valid across every suspension
  // inside run().
  ReceiveLoop loop(std::move(session), std::move(transport), counters);
  co_return co_await loop.run();
}

// Takes the first of these that says something: the meta message with its status code, a nonzero
// status code alone, the response text, then "unknown". A message "busy" with code 7 gives
// "busy|status_code=7". A blank message with code 0 falls through to the text.
std::string ast2_response_error_detail(const ast2::TranslateResponse& response) {
  if (response.has_response_meta()) {
    const auto& meta = response.response_meta();
    std::string message(utf8::trim(meta.message()));
    if (!message.empty()) return message + "|status_code=" + std::to_string(meta.status_code());
    if (meta.status_code() != 0) return "status_code=" + std::to_string(meta.status_code());
  }
  std::string text(utf8::trim(response.text()));
  return text.empty() ? "unknown" : text;
}

// Sends through the gate, so a status that comes after the session's final event is dropped. Times
// left as nullopt are passed on as absent, not as zero.
void emit_ast2_tts_status(Ast2EventGate& events, const std::string& route,
                          const std::string& utterance_key, const std::string& generation_token,
                          const std::string& status, std::optional<std::uint64_t> first_chunk_ms,
                          std::optional<std::uint64_t> first_append_ms,
                          std::optional<std::uint64_t> audible_total_ms,
                          std::optional<std::string> error_code,
                          std::optional<std::string> error_reason) {
  PlaybackStatusEvent event;
  event.route = route;
  event.utterance_key = utterance_key;
  event.generation_token = generation_token;
  event.status = status;
  event.first_pcm_chunk_ms = first_chunk_ms;
  event.first_pcm_append_ms = first_append_ms;
  event.audible_total_latency_ms = audible_total_ms;
  event.error_code = std::move(error_code);
  event.error_reason = std::move(error_reason);
  auto value = playback_status_event_to_value(event);
  if (value) {
    events.send(*value);
  } else {
    // If the full event cannot be converted, the page still learns the route and status, but
    // without the sentence keys, times or error.
    events.send(Json{{"type", "tts.playback"}, {"route", route}, {"status", status}});
  }
}

}  // namespace kestrel
