/*
 * Runs one live speech session over a WebSocket: it connects, sends the prepared frames, plays
 * each audio frame as it arrives and tells the page about progress through the tracker. Control
 * goes from run() to speak() to receive(), which leaves through on_finished(), end_of_stream() or
 * a failure. Failures after the first status are normally reported to the page and also returned
 * as the session's error text. Playback calls go through run_blocking, and run() closes the socket
 * and drops the playback handle on every outcome of speak().
 */
#include "commands/tts/tts_session.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "audio/playback/playback_stream.h"
#include "commands/tts/tts_log.h"
#include "commands/tts/tts_playback_tracker.h"
#include "lib/runtime.h"
#include "net/secure_websocket.h"

namespace kestrel {

namespace asio = boost::asio;

namespace {

// Guards current_limits, which is process-wide; a session works on its own copy, so a later change
// does not reach it.
std::mutex limits_mutex;
TtsSessionLimits current_limits;

// RFC 9110 token characters.
bool is_header_name(std::string_view name) {
  // The loop below would accept an empty name, so it is refused first.
  if (name.empty()) return false;
  // The unsigned type matters: isalnum is undefined for negative values, which a plain char above
  // 127 can be.
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                 std::string_view::npos)) {
      return false;
    }
  }
  return true;
}

class Session {
 public:
  // log_ and token_ are built from request_, not from the moved-out parameter, so request_ must
  // stay declared before them.
  Session(TtsLiveRequest request, EventChannelPtr channel, TtsSessionLimits limits,
          WebSocketStrand strand, std::shared_ptr<TtsLiveStream> live)
      : live_(std::move(live)),
        strand_(std::move(strand)),
        request_(std::move(request)),
        channel_(std::move(channel)),
        limits_(limits),
        log_(formal_log_context(request_.prepared)),
        token_(request_.prepared.generation_token) {}

  // A tracker that cannot be made returns its error without a "failed" status, because reporting
  // needs the tracker. An error on "requested" also ends the session before any connection.
  asio::awaitable<Status> run() {
    auto tracker = new_tts_playback_tracker(request_.prepared);
    if (!tracker) co_return std::move(tracker).take_error();
    tracker_ = std::move(*tracker);
    auto requested = emit(tts_update::Status{token_, "requested"});
    if (!requested) co_return requested;
    formal_tts_log(log_, "requested");
    // Restarts the clock after "requested", so the elapsed times count from the start of the
    // connection work.
    started_ = std::chrono::steady_clock::now();

    Status outcome = co_await speak();
    // Whatever happened, the connection goes without a closing handshake and a stream still
    // open is finished off the runtime's threads.
    if (socket_) socket_->close();
    // Paths that return without abandon(), such as a failed read, leave their stream to this step.
    co_await drop_playback();
    co_return outcome;
  }

 private:
  asio::awaitable<Status> speak() {
    // Headers are checked before the socket exists, so a bad one fails with socket_ still null,
    // which is why run() tests it before closing.
    std::vector<UpgradeHeader> headers;
    for (const auto& [name, value] : request_.plan.headers) {
      if (!is_header_name(name))
        co_return fail_with("TTS_WS_HEADER_FAILED", "invalid HTTP header name");
      if (!is_safe_header_value(value)) {
        co_return fail_with("TTS_WS_HEADER_FAILED", "failed to parse header value");
      }
      headers.push_back({name, value});
    }
    socket_ = std::make_shared<SecureWebSocket>(strand_);
    // Attached before connecting, so the live stream already holds the socket while the connection
    // is being made.
    if (live_) live_->attach(socket_);
    const WebSocketLimits limits{limits_.connect, limits_.connect};
    if (auto failure = co_await socket_->connect(request_.prepared.endpoint, headers, limits)) {
      using Step = WebSocketConnectFailure::Step;
      // A bad URL, a bad header and everything else that stops the connection each get their own
      // code for the page.
      const char* code = failure->step == Step::url      ? "TTS_WS_REQUEST_FAILED"
                         : failure->step == Step::header ? "TTS_WS_HEADER_FAILED"
                                                         : "TTS_WS_CONNECT_FAILED";
      co_return fail_with(code, failure->text);
    }
    formal_tts_log(log_, "ws_connected", {{"elapsedMs", elapsed()}});

    // The frames are held by reference so that the loop can recognise one by its address; copying
    // them into this table would silence the two log lines below.
    const struct {
      const std::string& frame;
      const char* code;
    } sends[] = {
        {request_.plan.start_connection, "TTS_WS_SEND_START_CONNECTION_FAILED"},
        {request_.plan.start_session, "TTS_WS_SEND_START_SESSION_FAILED"},
        {request_.plan.task_request, "TTS_WS_SEND_TASK_REQUEST_FAILED"},
        {request_.plan.finish_session, "TTS_WS_SEND_FINISH_SESSION_FAILED"},
    };
    // All four frames, the finish of the session included, go out before the first read; the audio
    // is collected afterwards in receive().
    for (const auto& s : sends) {
      // A service that stops reading must not hold the route either.
      socket_->start_deadline(limits_.next_message, "sending a frame to the service");
      Status sent = co_await socket_->send(s.frame);
      socket_->stop_deadline();
      if (!sent) {
        // The page gets the code of the frame that failed, while the session's own error uses the
        // shared TTS_WS_SEND_FAILED.
        report(s.code, sent.error());
        co_return fail("TTS_WS_SEND_FAILED|" + sent.error());
      }
      if (&s.frame == &request_.plan.start_session) {
        // Logged once the frame has been sent, not on an answer from the service; `source` records
        // that.
        formal_tts_log(log_, "session_started",
                       {{"elapsedMs", elapsed()}, {"source", "start_session_frame_sent"}});
      } else if (&s.frame == &request_.plan.task_request) {
        formal_tts_log(log_, "task_sent", {{"elapsedMs", elapsed()}});
      }
    }
    co_return co_await receive();
  }

  asio::awaitable<Status> receive() {
    for (;;) {
      // The deadline covers one message and starts anew for the next, so it limits silence, not
      // the length of the session.
      socket_->start_deadline(limits_.next_message, "waiting for the service's next message");
      WebSocketMessage message = co_await socket_->read();
      socket_->stop_deadline();
      switch (message.kind) {
        case WebSocketMessage::Kind::closed:
        case WebSocketMessage::Kind::ended:
          // A close seen here always comes before the finish event, since on_finished() ends this
          // loop; end_of_stream() therefore treats it as a failure.
          co_return co_await end_of_stream();
        case WebSocketMessage::Kind::failed:
          co_return fail_with("TTS_WS_RECEIVE_FAILED", message.payload);
        case WebSocketMessage::Kind::text:
          co_return fail_with("TTS_WS_TEXT_ERROR", replace_invalid_utf8(message.payload));
        case WebSocketMessage::Kind::binary:
          break;
      }
      auto frame = decode_tts_server_frame(message.payload);
      if (!frame) {
        // The page gets a code taken from the decoder's error, while the session returns the full
        // text.
        report(tts_error_code_of(frame.error(), "TTS_SERVER_FRAME_PARSE_FAILED"), frame.error());
        co_return fail(frame.error());
      }
      if (auto* audio = std::get_if<TtsAudioFrame>(&*frame)) {
        // Audio frames with another event are skipped, as are full responses other than the three
        // tested below; the loop just reads on.
        if (audio->event != tts_event::kAudio) continue;
        Status chunk = co_await on_audio(audio->data);
        if (!chunk) co_return chunk;
      } else if (auto* full = std::get_if<TtsFullResponse>(&*frame)) {
        if (full->event == tts_event::kSessionFinished) co_return co_await on_finished();
        if (full->event == tts_event::kConnectionFailed ||
            full->event == tts_event::kSessionFailed) {
          co_await abandon();
          co_return fail_with("TTS_REMOTE_FAILED", fmt::format("event={} payload={}", full->event,
                                                               compact(full->payload)));
        }
      } else {
        // std::get throws if the frame is of another kind, so a new frame type needs its own
        // branch above.
        const auto& error = std::get<TtsErrorFrame>(*frame);
        co_await abandon();
        co_return fail_with("TTS_REMOTE_ERROR",
                            fmt::format("code={} payload={}", error.code, compact(error.payload)));
      }
    }
  }

  asio::awaitable<Status> on_audio(const std::string& pcm) {
    ++audio_chunks_;
    // One time serves the whole chunk: if it arrives at 820 ms and the append ends at 860, the
    // received, appended and playing updates all say 820.
    const std::uint64_t t = elapsed_ms();
    if (audio_chunks_ == 1) {
      formal_tts_log(log_, "first_chunk",
                     {{"bytes", std::to_string(pcm.size())}, {"elapsedMs", std::to_string(t)}});
    }
    auto received = emit(tts_update::PcmReceived{token_, t, pcm.size()});
    if (!received) {
      // An empty chunk is the service's fault; the page hears of it as a failure, never silence.
      report(tts_error_code_of(received.error(), "TTS_PCM_CHUNK_EMPTY"), "audio frame without PCM");
      co_return received;
    }
    // Its page is gone: nothing more of this sentence may be heard.
    if (live_ && live_->dropped()) {
      co_await abandon();
      co_return fail_with("TTS_PAGE_LOST", "the page was lost");
    }
    // Borrows pcm and handle_, so this coroutine must stay suspended until the append is done.
    auto append = [this, &pcm] {
      return append_playback_pcm(handle_, request_.playback,
                                 {reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size()});
    };
    auto appended = co_await runtime::run_blocking(std::move(append));
    if (!appended) {
      co_await abandon();
      // The error text is passed a third time as the session's text, so
      // "DOWNLINK_PLAYBACK_APPEND_FAILED|busy" is returned as it is instead of getting its code in
      // front once more.
      co_return fail_with(tts_error_code_of(appended.error(), "DOWNLINK_PLAYBACK_APPEND_FAILED"),
                          appended.error(), appended.error());
    }
    formal_tts_log(log_, "appended",
                   {{"bytes", std::to_string(pcm.size())},
                    {"elapsedMs", std::to_string(t)},
                    {"nativeInitializeCount", std::to_string(appended->init_count)},
                    {"nativeWriteCount", std::to_string(appended->write_count)}});
    auto buffered = emit(tts_update::PcmAppended{token_, t, pcm.size()});
    if (!buffered) co_return buffered;
    // Sent after each append; the tracker decides whether a status comes out, and the start is
    // logged only when it does.
    auto playing = emit_event(tts_update::Playing{token_, t});
    if (!playing) co_return std::move(playing).take_error();
    if (*playing && (*playing)->status == "playing") {
      formal_tts_log(log_, "playback_started", {{"elapsedMs", std::to_string(t)}});
    }
    co_return Status{};
  }

  asio::awaitable<Status> on_finished() {
    // A session that finishes without a single audio frame counts as a failure, although the
    // service reported success.
    if (audio_chunks_ == 0) {
      co_return fail_with("TTS_TRANSPORT_NO_AUDIO", "session finished before first PCM");
    }
    auto finish = [this] { return finish_playback(handle_); };
    auto finished = co_await runtime::run_blocking(std::move(finish));
    if (!finished) {
      co_return fail_with(tts_error_code_of(finished.error(), "DOWNLINK_PLAYBACK_FINISH_FAILED"),
                          finished.error(), finished.error());
    }
    auto completed = emit_event(tts_update::Completed{token_});
    if (!completed) co_return std::move(completed).take_error();
    if (*completed) {
      formal_tts_log(log_, "completed",
                     {{"elapsedMs", elapsed()}, {"audioChunks", std::to_string(audio_chunks_)}});
    }
    // Set before end_of_stream(), which would otherwise abandon the playback and report a closed
    // stream. By now the page already has "completed", so it does not wait for the goodbye.
    session_finished_ = true;
    co_return co_await end_of_stream();
  }

  asio::awaitable<Status> end_of_stream() {
    if (session_finished_) {
      // The sentence is spoken; whether the service hears the goodbye does not matter.
      socket_->start_deadline(limits_.next_message, "sending FinishConnection");
      (void)co_await socket_->send(request_.plan.finish_connection);
      socket_->stop_deadline();
      co_return Status{};
    }
    co_await abandon();
    // The chunk count separates a service that never spoke from one cut off: a close after three
    // chunks gives TTS_STREAM_CLOSED_BEFORE_FINISH.
    if (audio_chunks_ == 0) {
      co_return fail_with("TTS_TRANSPORT_NO_AUDIO", "stream closed before first PCM");
    }
    co_return fail_with("TTS_STREAM_CLOSED_BEFORE_FINISH",
                        "stream closed after PCM before SessionFinished");
  }

  asio::awaitable<void> abandon() {
    auto work = [this] { return abandon_playback(handle_); };
    (void)co_await runtime::run_blocking(std::move(work));
  }

  asio::awaitable<void> drop_playback() {
    if (!handle_.has_stream()) co_return;
    // Moving the handle into a local makes its destructor run inside the blocking work rather than
    // with the session.
    auto work = [this] {
      PlaybackHandle dropped = std::move(handle_);
      return true;
    };
    (void)co_await runtime::run_blocking(std::move(work));
  }

  // Sends "failed" and gives the session's text "{code}|{reason}" (or `text` when given).
  Error fail_with(const std::string& code, const std::string& reason, std::string text = {}) {
    report(code, reason);
    return fail(text.empty() ? code + "|" + reason : std::move(text));
  }

  // The result is ignored so that trouble in reporting cannot replace the error being reported.
  void report(const std::string& code, const std::string& reason) {
    (void)report_tts_failure(tracker_, elapsed_ms(), code, reason, *channel_);
  }

  Status emit(const TtsPlaybackUpdate& update) {
    auto event = emit_event(update);
    if (!event) return std::move(event).take_error();
    return {};
  }

  Result<std::optional<PlaybackStatusEvent>> emit_event(const TtsPlaybackUpdate& update) {
    return emit_tts_playback_status(tracker_, update, *channel_);
  }

  static std::string compact(const Json& value) {
    // Prints on one line and replaces invalid UTF-8, where the default handler would throw while
    // an error is being described.
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  }

  // The steady clock never runs backwards, so the difference is not negative and the cast to
  // unsigned keeps its value.
  std::uint64_t elapsed_ms() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started_)
                                          .count());
  }
  std::string elapsed() const { return std::to_string(elapsed_ms()); }

  std::shared_ptr<TtsLiveStream> live_;
  WebSocketStrand strand_;
  TtsLiveRequest request_;
  EventChannelPtr channel_;
  TtsSessionLimits limits_;
  TtsLogContext log_;
  std::string token_;
  TtsPlaybackTracker tracker_;
  PlaybackHandle handle_;
  std::shared_ptr<SecureWebSocket> socket_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::uint64_t audio_chunks_ = 0;
  bool session_finished_ = false;
};

}  // namespace

TtsSessionLimits tts_session_limits() {
  std::lock_guard guard(limits_mutex);
  return current_limits;
}

void set_tts_session_limits(TtsSessionLimits limits) {
  std::lock_guard guard(limits_mutex);
  current_limits = limits;
}

asio::awaitable<Status> tts_live_session(TtsLiveRequest request, EventChannelPtr channel,
                                         TtsSessionLimits limits, WebSocketStrand strand,
                                         std::shared_ptr<TtsLiveStream> live) {
  // The session lives in this coroutine's frame and run() uses it throughout, so run() must be
  // awaited here; handing its awaitable back would leave it with a destroyed object.
  Session session(std::move(request), std::move(channel), limits, std::move(strand),
                  std::move(live));
  co_return co_await session.run();
}

}  // namespace kestrel
