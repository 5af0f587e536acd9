// A session's life, in order, all on the session's strand:
//  1. connect: resolve, TLS and upgrade through the shared connector, send StartSession and wait
//     for SessionStarted; any failure closes that connection at once, counts an attempt and
//     backs off (a stop cuts the pause short);
//  2. ready: the writer starts on a fresh outbound queue, the page hears "ready" (or
//     "reconnected"), and the receive loop runs until the transport ends;
//  3. renewal, every 150 s: FinishSession is queued behind the audio and the writer sends it;
//     the receive loop goes on taking the service's messages until the service has finished (or
//     closed, or the limit is up), then the connection closes with the closing handshake (both
//     bounded), and a new transport is connected after a short pause;
//  4. end: a stop or the last failed attempt ends the record (Ast2Session::end: stopped,
//     FinishSession where a transport is ready, writer and socket closed, task woken); the task
//     releases its last connection, then a session that was not stopped is failed for the page.
#include "commands/ast/ast2_supervisor.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "commands/ast/ast2_api_key.h"
#include "commands/ast/ast2_audio_sink.h"
#include "commands/ast/ast2_endpoint.h"
#include "commands/ast/ast2_receive_loop.h"
#include "commands/ast/ast2_session_end.h"
#include "commands/ast/ast2_wire.h"
#include "lib/uuid.h"
#include "logging/session_log.h"
#include "net/closing_handshake.h"

namespace kestrel {

namespace asio = boost::asio;

namespace {

struct ConnectFailure {
  std::string error;
  bool fatal = false;  // no retry can mend it: the session fails at once
};

struct ReadyTransport {
  std::shared_ptr<SecureWebSocket> transport;
  std::shared_ptr<Ast2WriterEnd> writer_end;
};

struct Renewal {
  Renewal(WebSocketStrand strand, std::chrono::milliseconds after) : timer(strand, after) {}
  asio::steady_timer timer;
  bool due = false;   // the timer fired while the transport was ready
  bool over = false;  // the transport has ended; a late firing changes nothing
};

class Supervisor {
 public:
  explicit Supervisor(Ast2SessionPtr session) : s_(std::move(session)) {}

  asio::awaitable<void> run() {
    for (;;) {
      if (s_->stopped) break;
      if (generation_ > 0) announce_reconnect();
      std::variant<ReadyTransport, ConnectFailure> connected = co_await connect();
      if (s_->stopped) break;
      if (auto* failure = std::get_if<ConnectFailure>(&connected)) {
        // A service that refused the start may keep its side open; ours goes now.
        release_transport();
        log_error_line(fmt::format("{} stage=transport_connect error={}",
                                   line("ast2.session.error"), failure->error));
        if (!co_await count_failure("transport_connect", failure->error, failure->fatal)) break;
        continue;
      }
      auto transport = std::get<ReadyTransport>(connected).transport;
      announce_ready();

      // The renewal: when it comes due, the transport is let go with its FinishSession, which
      // ends the receive loop once the writer has closed the connection.
      auto renewal = std::make_shared<Renewal>(s_->strand, s_->timing.renewal);
      renewal->timer.async_wait(
          [renewal, session = s_,
           line = fmt::format("{} generation={} afterSecs={}", line("ast2.session.rotate"),
                              generation_,
                              s_->timing.renewal.count() / 1000)](boost::system::error_code ec) {
            if (ec || renewal->over) return;
            renewal->due = true;
            if (session->stopped) return;
            log_info_line(line);
            session->let_transport_go(true);
          });
      Ast2ReceiveOutcome outcome = co_await ast2_session_receive_loop(s_, transport, counters_);
      renewal->over = true;
      renewal->timer.cancel();
      const bool renewal_due = renewal->due;

      // A stop or a renewal lets the writer deliver FinishSession and say goodbye (within its
      // limits); any other end stops the writer at once. Then the socket is released.
      auto writer_end = std::get<ReadyTransport>(connected).writer_end;
      if ((s_->stopped || renewal_due) && !writer_end->done) {
        (void)co_await writer_end->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      // Only now that the service has had its last word: a closing handshake started while it
      // still speaks would read and discard what it says.
      if (writer_end->finish_sent)
        co_await close_with_handshake(*transport, s_->timing.close_limit);
      s_->let_transport_go(false);
      release_transport();

      if (s_->stopped || outcome.kind == Ast2ReceiveOutcome::Kind::stopped) break;
      if (renewal_due || outcome.kind == Ast2ReceiveOutcome::Kind::remote_finished) {
        co_await pause(s_->timing.pause_after_end);
        continue;
      }
      if (!co_await count_failure("transport_lost", outcome.text, false)) break;
    }
    co_await end();
  }

 private:
  std::string line(const char* what) const {
    return fmt::format("[doubao-ast2] {} route={} sessionId={}", what, s_->route(), s_->session_id);
  }

  Json event(const char* type) const {
    return Json{{"type", type},
                {"route", s_->route()},
                {"sessionId", s_->session_id},
                {"receivedAt", ast2_unix_millis_now()}};
  }

  void announce_reconnect() {
    const std::uint32_t shown = std::max<std::uint32_t>(attempt_, 1);
    Json e = event("ast2.session.reconnecting");
    e["attempt"] = shown;
    e["transportGeneration"] = generation_;
    s_->events.send(e);
    log_info_line(fmt::format("{} attempt={} generation={}", line("ast2.session.reconnecting"),
                              shown, generation_));
  }

  void announce_ready() {
    attempt_ = 0;
    generation_ += 1;
    const std::uint64_t elapsed = ast2_elapsed_ms(s_->started_at);
    Json e = event(generation_ == 1 ? "ast2.session.ready" : "ast2.session.reconnected");
    e["transportGeneration"] = generation_;
    e["elapsedMs"] = elapsed;
    if (generation_ == 1) {
      log_info_line(fmt::format("{} elapsedMs={}", line("ast2.session.ready"), elapsed));
    } else {
      log_info_line(fmt::format("{} generation={} elapsedMs={}", line("ast2.session.reconnected"),
                                generation_, elapsed));
    }
    s_->events.send(e);
  }

  // Counts one failed attempt and reports it; false when the session is to end now.
  asio::awaitable<bool> count_failure(const char* stage, const std::string& error, bool fatal) {
    attempt_ += 1;
    last_error_ = error;
    const bool recoverable = !fatal && attempt_ < s_->timing.max_attempts;
    Json e = event("ast2.session.error");
    e["stage"] = stage;
    e["error"] = error;
    e["recoverable"] = recoverable;
    e["attempt"] = attempt_;
    s_->events.send(e);
    if (!recoverable) co_return false;
    co_await pause(ast2_backoff_delay(s_->timing, attempt_));
    co_return !s_->stopped;
  }

  // A pause that a stop cuts short.
  asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    if (s_->stopped) co_return;
    s_->pause_timer = std::make_shared<asio::steady_timer>(s_->strand, duration);
    auto timer = s_->pause_timer;
    (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    s_->pause_timer.reset();
  }

  asio::awaitable<std::variant<ReadyTransport, ConnectFailure>> connect() {
    const std::string provider_session_id = new_uuid();
    const std::string connect_id = new_uuid();

    auto key = resolve_ast2_api_key(s_->config);
    if (!key) co_return ConnectFailure{key.error(), true};
    const auto connect_started = std::chrono::steady_clock::now();
    const std::vector<UpgradeHeader> headers = {{"X-Api-Key", *key},
                                                {"X-Api-Resource-Id", s_->resource_id},
                                                {"X-Api-Connect-Id", connect_id}};
    if (s_->stopped) co_return ConnectFailure{"stopped"};

    auto transport = std::make_shared<SecureWebSocket>(s_->strand);
    s_->current_transport = transport;
    const std::string url = ast2_endpoint_url(s_->config);
    const WebSocketLimits limits{s_->timing.connect_limit, s_->timing.handshake_limit,
                                 s_->timing.idle_limit};
    if (auto failure = co_await transport->connect(url, headers, limits)) {
      co_return connect_failure(*failure);
    }

    log_info_line(fmt::format("{} doubaoSessionId={} elapsedMs={}", line("ast2.session.connected"),
                              provider_session_id, ast2_elapsed_ms(connect_started)));
    Json connected = event("ast2.session.connected");
    connected["doubaoSessionId"] = provider_session_id;
    connected["elapsedMs"] = ast2_elapsed_ms(s_->started_at);
    s_->events.send(connected);

    auto start = encode_ast2_request(build_ast2_request(s_->config, s_->resource_id, connect_id,
                                                        provider_session_id,
                                                        ast2_event::kStartSession, {}, 0));
    if (!start) co_return ConnectFailure{start.error()};
    transport->start_deadline(s_->timing.ready_limit,
                              "waiting for the service to start the session");
    if (auto sent = co_await transport->send(*start); !sent) {
      co_return ConnectFailure{"AST2_WS_SEND_START_SESSION_FAILED|" + sent.error()};
    }
    if (auto waited = co_await wait_for_started(*transport)) co_return *waited;
    transport->stop_deadline();

    auto finish = encode_ast2_request(build_ast2_request(s_->config, s_->resource_id, connect_id,
                                                         provider_session_id,
                                                         ast2_event::kFinishSession, {}, 0));
    if (!finish) co_return ConnectFailure{finish.error()};

    auto queue = std::make_shared<Ast2OutboundQueue>(s_->strand);
    auto writer_end = std::make_shared<Ast2WriterEnd>(s_->strand);
    // A writer ended by an exception takes its transport down, so the session reconnects instead
    // of its audio going nowhere.
    asio::co_spawn(s_->strand,
                   ast2_writer_task(queue, transport, s_->route(), s_->session_id, writer_end),
                   [transport, writer_end](std::exception_ptr error) {
                     if (!error) return;
                     transport->close_on_strand("AST2_WRITER_FAILED|" + ast2_exception_text(error));
                     writer_end->done = true;
                     writer_end->timer.cancel();
                   });
    ast2_switch_audio_to(
        *s_, Ast2TransportSlots{provider_session_id, connect_id, queue, *finish, transport});
    co_return ReadyTransport{transport, writer_end};
  }

  static ConnectFailure connect_failure(const WebSocketConnectFailure& failure) {
    using Step = WebSocketConnectFailure::Step;
    switch (failure.step) {
      case Step::url:
        return ConnectFailure{"AST2_WS_REQUEST_FAILED|" + failure.text};
      case Step::header:
        return ConnectFailure{"AST2_WS_HEADER_FAILED|" + failure.text};
      case Step::refused:
        // The service refusing the key is not mended by asking again.
        return ConnectFailure{"AST2_WS_CONNECT_FAILED|" + failure.text,
                              failure.http_status == 401 || failure.http_status == 403};
      case Step::network:
        break;
    }
    return ConnectFailure{"AST2_WS_CONNECT_FAILED|" + failure.text};
  }

  // Nothing once SessionStarted has arrived, else the failure.
  asio::awaitable<std::optional<ConnectFailure>> wait_for_started(SecureWebSocket& transport) {
    for (;;) {
      WebSocketMessage item = co_await transport.read();
      switch (item.kind) {
        case WebSocketMessage::Kind::ended:
        case WebSocketMessage::Kind::closed:
          co_return ConnectFailure{"AST2_SESSION_START_INTERRUPTED|websocket closed before ready"};
        case WebSocketMessage::Kind::failed:
          co_return ConnectFailure{"AST2_WS_RECEIVE_FAILED|" + item.payload};
        case WebSocketMessage::Kind::text:
          continue;
        case WebSocketMessage::Kind::binary:
          break;
      }
      auto response = decode_translate_response(item.payload);
      if (!response) co_return ConnectFailure{"AST2_PROTO_DECODE_FAILED|" + response.error()};
      if (response->event() == ast2_event::kSessionStarted) co_return std::nullopt;
      if (response->event() == ast2_event::kSessionFailed) {
        co_return ConnectFailure{"AST2_SESSION_FAILED|" + ast2_response_error_detail(*response)};
      }
    }
  }

  void release_transport() {
    if (s_->current_transport) s_->current_transport->close_on_strand();
    s_->current_transport.reset();
  }

  asio::awaitable<void> end() {
    s_->end(false);
    release_transport();
    s_->mark_released();
    // Only a session that is still registered is failed here; a stopped one has already been
    // taken out and closed.
    co_await fail_ast2_session(s_, last_error_);
  }

  Ast2SessionPtr s_;
  std::uint32_t attempt_ = 0;
  std::uint64_t generation_ = 0;
  std::string last_error_ = kAst2DefaultLastError;
  Ast2SessionCounters counters_;
};

}  // namespace

asio::awaitable<void> ast2_transport_supervisor(Ast2SessionPtr session) {
  Supervisor supervisor(std::move(session));
  co_await supervisor.run();
}

asio::awaitable<void> ast2_writer_task(std::shared_ptr<Ast2OutboundQueue> queue,
                                       std::shared_ptr<SecureWebSocket> transport,
                                       std::string route, std::string session_id,
                                       std::shared_ptr<Ast2WriterEnd> end) {
  for (;;) {
    std::optional<std::string> message = co_await queue->pop();
    if (!message) break;
    if (auto sent = co_await transport->send(*message); !sent) {
      queue->close_unsent(std::move(*message));  // the next transport may carry it
      log_error_line(
          fmt::format("[doubao-ast2] ast2.session.error route={} sessionId={} "
                      "stage=write error={}",
                      route, session_id, sent.error()));
      transport->close("sending failed: " + sent.error());
      break;
    }
  }
  const bool finish_sent = queue->drained();
  queue->close();
  if (end) {
    end->finish_sent = finish_sent;
    end->done = true;
    end->timer.cancel();
  }
}

}  // namespace kestrel
