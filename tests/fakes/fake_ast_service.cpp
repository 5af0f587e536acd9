/*
 * Plays a scripted translation server that exchanges protobuf messages over a TLS WebSocket on one
 * background thread. An accepted or adopted connection gets a numbered record and its own copy of
 * a script, is upgraded, and is then shared by two coroutines: read_loop parses, checks and
 * records requests, while run_script sends what the steps ask for. The reader raises counters in
 * Conn and cancels its wake timer, and wait_for then looks at its condition again. Conn and the
 * list of live connections belong to the service's thread. Records, scripts and the audio callback
 * are also reached from test threads and are kept under the inherited mutex.
 */
#include "fakes/fake_ast_service.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cmath>
#include <cstring>
#include <future>
#include <set>

#include "fakes/fake_record.h"
#include "fakes/loopback_tls_listener.h"
#include "fakes/upgraded_stream.h"

namespace kestrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {
// Errors come back as values in a tuple, so the coroutines can record why a connection ended
// instead of unwinding.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

FakeStep step(FakeStep::Kind kind) { return FakeStep{kind}; }

// Keeps the message unserialised. send_response turns it into bytes when the step is played and
// notes its event number in the record.
FakeStep respond(ast2::TranslateResponse response) {
  FakeStep s{FakeStep::Kind::send};
  s.response = std::move(response);
  return s;
}
}  // namespace

namespace fake {
FakeStep reject(int http_status, std::string reason) {
  FakeStep s{FakeStep::Kind::reject};
  s.http_status = http_status;
  s.bytes = std::move(reason);
  return s;
}
FakeStep hang_before_tls() { return step(FakeStep::Kind::hang_before_tls); }
FakeStep hang_before_upgrade() { return step(FakeStep::Kind::hang_before_upgrade); }
FakeStep expect_start() { return step(FakeStep::Kind::expect_start); }
// A response with nothing but its event number set.
FakeStep event(int code) {
  ast2::TranslateResponse r;
  r.set_event(code);
  return respond(std::move(r));
}
// send_response looks for the number 150, so event(150) marks the session as started just as this
// does.
FakeStep started() { return event(150); }
FakeStep finished() { return event(152); }
// The status code and message go into the response's meta part, while text fills the separate text
// field.
FakeStep failed(int status_code, std::string message, std::string text) {
  ast2::TranslateResponse r;
  r.set_event(153);
  r.mutable_response_meta()->set_status_code(status_code);
  r.mutable_response_meta()->set_message(std::move(message));
  r.set_text(std::move(text));
  return respond(std::move(r));
}
FakeStep subtitle(int code, std::string text, int start_time, int end_time) {
  ast2::TranslateResponse r;
  r.set_event(code);
  r.set_text(std::move(text));
  r.set_start_time(start_time);
  r.set_end_time(end_time);
  return respond(std::move(r));
}
FakeStep sentence_start() { return event(350); }
FakeStep sentence_end() { return event(351); }
// The whole string travels in one event. For several chunks build several steps, as run_demo does.
FakeStep speech(std::string pcm) {
  ast2::TranslateResponse r;
  r.set_event(352);
  r.set_data(std::move(pcm));
  return respond(std::move(r));
}
// These bytes do not pass through send_response, so they leave no entry in the record's sent list.
FakeStep raw(std::string bytes) {
  FakeStep s{FakeStep::Kind::send_raw};
  s.bytes = std::move(bytes);
  return s;
}
FakeStep text(std::string text) {
  FakeStep s{FakeStep::Kind::send_text};
  s.bytes = std::move(text);
  return s;
}
FakeStep ping() { return step(FakeStep::Kind::send_ping); }
FakeStep close() { return step(FakeStep::Kind::close); }
FakeStep drop() { return step(FakeStep::Kind::drop); }
FakeStep reset() { return step(FakeStep::Kind::reset); }
FakeStep stall() { return step(FakeStep::Kind::stall); }
// Its place in the script does not matter, because serve_request looks for it before the first
// step is played. If there are several, the last one holds, and a count of 0 sets no limit.
FakeStep deaf_after(std::size_t count) {
  FakeStep s{FakeStep::Kind::deaf_after};
  s.count = count;
  return s;
}
// Counts audio requests since the connection began, those that came during earlier steps included.
FakeStep wait_audio(std::size_t count) {
  FakeStep s{FakeStep::Kind::wait_audio};
  s.count = count;
  return s;
}
FakeStep wait_finish() { return step(FakeStep::Kind::wait_finish); }
FakeStep pause(std::chrono::milliseconds duration) {
  FakeStep s{FakeStep::Kind::pause};
  s.duration = duration;
  return s;
}
FakeStep demo() { return step(FakeStep::Kind::demo); }
FakeStep answer_with(std::function<FakeResponder(std::size_t connection)> make_responder) {
  FakeStep s{FakeStep::Kind::answer_with};
  s.make_responder = std::move(make_responder);
  return s;
}

// Also the default script. Once it has played, the connection keeps reading and recording without
// answering.
FakeScript ready() { return {expect_start(), started()}; }

std::string tone_f32(double seconds, float amplitude) {
  // 24000 samples a second at 4 bytes each, cut down to whole samples: 0.5 seconds gives 12000
  // samples and 48000 bytes.
  const std::size_t frames = static_cast<std::size_t>(seconds * 24000);
  std::string out(frames * 4, '\0');
  for (std::size_t i = 0; i < frames; ++i) {
    float v = amplitude * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 24000.0));
    // Copies the float in the host's byte order. memcpy avoids writing through a float pointer
    // into a char buffer that need not be aligned for it.
    std::memcpy(&out[i * 4], &v, 4);
  }
  return out;
}
}  // namespace fake

std::size_t FakeConnection::count_events(int code) const {
  std::size_t n = 0;
  // Looks at requests received from the client. Responses are in the separate sent list.
  for (const auto& r : requests) n += r.request.event() == code;
  return n;
}

// io is run by a single thread, so the connections' coroutines take turns and need no locks among
// themselves. The mutex guards what test threads also touch.
struct FakeAstService::Impl : FakeRecord<FakeConnection> {
  asio::io_context io{1};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;

  std::vector<FakeScript> scripts;
  FakeScript default_script = fake::ready();
  // Both sets last as long as the service and are not cleared, so a client that reconnects must
  // bring new ids.
  std::set<std::string> seen_connect_ids;
  std::set<std::string> seen_session_ids;
  std::function<void(const ast2::Ast2Request&)> audio_callback;

  using Ws = websocket::stream<asio::ssl::stream<tcp::socket>>;

  // Owned by the coroutines that serve it. When the last of them ends, the stream is destroyed and
  // its socket with it.
  struct Conn {
    Conn(asio::io_context& io, asio::ssl::context& tls, tcp::socket socket)
        : ws(std::move(socket), tls), wake(io) {
      // A wait on this timer ends through cancel, since its own time does not come.
      wake.expires_at(Clock::time_point::max());
    }
    Conn(asio::io_context& io, asio::ssl::stream<tcp::socket> stream)
        : ws(std::move(stream)), wake(io) {
      wake.expires_at(Clock::time_point::max());
    }
    Ws ws;
    std::size_t index = 0;
    FakeScript script;
    asio::steady_timer wake;  // cancelled whenever a request arrives
    // Raised by the stall step and looked at by read_loop between two messages.
    bool stalled = false;
    std::size_t deaf_after = 0;  // 0: reads for as long as the connection lasts
    // Lets read_loop tell a close this side began from one the client began.
    bool close_sent = false;
    bool reader_done = false;
    // audio and finishes count the requests with event 200 and event 102. `requests` counts those
    // and the others too.
    std::size_t audio = 0;
    std::size_t finishes = 0;
    std::size_t requests = 0;
    // Taken from the first request; later ones are held against it.
    std::string session_id;
  };
  std::vector<std::weak_ptr<Conn>> live;  // touched on the service's thread only

  void end_connection(std::size_t index, const std::string& reason) {
    update([&] {
      auto& c = connections[index];
      // Keeps the reason and time of the first cause. A drop or reset makes the pending read fail
      // as well, and that later report must not overwrite it.
      if (c.ended) return;
      c.ended = true;
      c.end_reason = reason;
      c.ended_at = Clock::now();
    });
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      std::size_t index = 0;
      FakeScript script;
      // Number, record and script are settled together. With three scripts, connection 2 plays the
      // last one and connection 3 the default. The copy shields a running connection from a later
      // set_scripts.
      update([&] {
        index = connections.size();
        connections.emplace_back();
        script = index < scripts.size() ? scripts[index] : default_script;
      });
      boost::system::error_code ignored;
      // Turns off Nagle's algorithm, so small responses go out at once instead of waiting to be
      // gathered.
      socket.set_option(tcp::no_delay(true), ignored);
      auto conn = std::make_shared<Conn>(io, tls, std::move(socket));
      conn->index = index;
      conn->script = std::move(script);
      // Forgets connections that have ended, so the list stays as short as the number still held.
      std::erase_if(live, [](const std::weak_ptr<Conn>& c) { return c.expired(); });
      live.push_back(conn);
      asio::co_spawn(io, serve(conn), asio::detached);
    }
  }

  // Must run on the service's thread, as it touches `live`. The stream is past its handshake, so
  // the path starts at serve_request, and a hang_before_tls step can no longer take effect.
  void adopt(std::unique_ptr<UpgradedStream> upgrade) {
    auto conn = std::make_shared<Conn>(io, std::move(upgrade->stream));
    update([&] {
      conn->index = connections.size();
      connections.emplace_back();
      connections.back().server_name = upgrade->server_name;
      conn->script = conn->index < scripts.size() ? scripts[conn->index] : default_script;
    });
    std::erase_if(live, [](const std::weak_ptr<Conn>& c) { return c.expired(); });
    live.push_back(conn);
    auto request = std::make_shared<http::request<http::string_body>>(std::move(upgrade->request));
    asio::co_spawn(io, serve_request(conn, request), asio::detached);
  }

  // Waits until the peer goes, reading and discarding raw bytes.
  asio::awaitable<void> hold_raw(tcp::socket& socket) {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
    }
  }

  static tcp::socket& socket_of(Conn& conn) { return beast::get_lowest_layer(conn.ws); }

  // Socket calls stay out of the coroutine bodies: GCC 12's sanitizer misreads them there.
  [[gnu::noinline]] static void close_socket(Conn& conn, bool reset) {
    boost::system::error_code ignored;
    // Linger turned on with a time of zero makes close send a TCP reset and discard unsent data.
    // The other branch ends the connection in the ordinary way, with a FIN.
    if (reset) {
      ::linger lg{1, 0};
      ::setsockopt(socket_of(conn).native_handle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    } else {
      socket_of(conn).shutdown(tcp::socket::shutdown_both, ignored);
    }
    socket_of(conn).close(ignored);
  }

  // (No reference locals live across a suspension here: GCC 12 miscompiles some of them.)
  asio::awaitable<void> serve(std::shared_ptr<Conn> conn) {
    const FakeScript& script = conn->script;
    // Checked before the handshake starts, since afterwards the client would already have had an
    // answer.
    if (!script.empty() && script.front().kind == FakeStep::Kind::hang_before_tls) {
      co_await hold_raw(socket_of(*conn));
      end_connection(conn->index, "hung before TLS");
      co_return;
    }
    auto [tls_error] =
        co_await conn->ws.next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
    // Comes before the error check, so the name can be kept even when the client breaks off the
    // handshake.
    if (const char* sni =
            SSL_get_servername(conn->ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name)) {
      update([&] { connections[conn->index].server_name = sni; });
    }
    if (tls_error) {
      end_connection(conn->index, "TLS handshake failed: " + tls_error.message());
      co_return;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_error, n] =
        co_await http::async_read(conn->ws.next_layer(), buffer, request, kTuple);
    if (read_error) {
      end_connection(conn->index, "no upgrade request: " + read_error.message());
      co_return;
    }
    co_await serve_request(conn,
                           std::make_shared<http::request<http::string_body>>(std::move(request)));
  }

  // The upgrade request has been read: record it, then answer it as the script says.
  asio::awaitable<void> serve_request(std::shared_ptr<Conn> conn,
                                      std::shared_ptr<http::request<http::string_body>> read) {
    const FakeScript& script = conn->script;
    const http::request<http::string_body>& request = *read;
    // These headers are needed again later: check_request compares the ids inside the messages
    // with them. A header sent twice keeps its last value.
    update([&] {
      auto& record = connections[conn->index];
      record.target = std::string(request.target());
      for (const auto& field : request) {
        record.headers[std::string(field.name_string())] = std::string(field.value());
      }
    });
    std::size_t next = 0;
    if (!script.empty() && script.front().kind == FakeStep::Kind::hang_before_upgrade) {
      co_await hold_raw(socket_of(*conn));
      end_connection(conn->index, "hung before the upgrade");
      co_return;
    }
    if (!script.empty() && script.front().kind == FakeStep::Kind::reject) {
      http::response<http::string_body> response{
          static_cast<http::status>(script.front().http_status), request.version()};
      // With an empty text the response keeps the standard phrase that belongs to the status.
      if (!script.front().bytes.empty()) response.reason(script.front().bytes);
      response.set(http::field::content_type, "text/plain");
      response.body() = "refused by the fake service";
      response.prepare_payload();
      response.keep_alive(false);
      // The response must be written before the socket is closed below.
      co_await http::async_write(conn->ws.next_layer(), response, kTuple);
      close_socket(*conn, false);
      end_connection(conn->index, "rejected");
      co_return;
    }
    // Tested apart from async_accept so that a plain HTTP request gets a violation and an end
    // reason of its own.
    if (!websocket::is_upgrade(request)) {
      violation(conn->index, "request is not a WebSocket upgrade");
      end_connection(conn->index, "not an upgrade");
      co_return;
    }
    // A missing header is noted but does not stop the upgrade.
    check_headers(conn->index, request);
    auto [accept_error] = co_await conn->ws.async_accept(request, kTuple);
    if (accept_error) {
      end_connection(conn->index, "upgrade failed: " + accept_error.message());
      co_return;
    }
    update([&] { connections[conn->index].upgraded = true; });
    // Must happen before read_loop starts, so that the limit holds from the first request even if
    // the step stands at the end of the script.
    for (const auto& step : script) {
      if (step.kind == FakeStep::Kind::deaf_after) conn->deaf_after = step.count;
    }
    // Runs beside the script, because the waiting steps in run_script depend on what the reader
    // counts.
    asio::co_spawn(io, read_loop(conn), asio::detached);
    co_await run_script(conn, next);
  }

  void check_headers(std::size_t index, const http::request<http::string_body>& request) {
    for (const char* name : {"X-Api-Key", "X-Api-Resource-Id", "X-Api-Connect-Id"}) {
      auto it = request.find(name);
      if (it == request.end() || it->value().empty()) {
        violation(index, std::string("header ") + name + " is missing");
      }
    }
  }

  // Called before conn.requests is raised, so 0 means that r is the first message. Broken rules
  // are noted; the message is still recorded and counted afterwards.
  void check_request(Conn& conn, const ast2::Ast2Request& r) {
    // Copies the two fields it needs under the lock, so that the checks below can call violation
    // without holding it.
    FakeConnection snapshot;
    {
      std::lock_guard lock(mutex);
      snapshot.headers = connections[conn.index].headers;
      snapshot.started_sent = connections[conn.index].started_sent;
    }
    const auto& meta = r.request_meta();
    if (conn.requests == 0) {
      if (r.event() != 100) {
        violation(conn.index, "first message has event " + std::to_string(r.event()));
      }
      conn.session_id = meta.session_id();
      std::lock_guard lock(mutex);
      // insert reports false when the id is already there. An empty id is stored like any other,
      // so a second connection without one is reported as a repeat.
      if (!seen_connect_ids.insert(meta.connect_id()).second) {
        // Adds to the list directly instead of calling violation, since the mutex is already held
        // here.
        violations.push_back("connection " + std::to_string(conn.index) +
                             ": connect id used on an earlier connection");
      }
      if (!seen_session_ids.insert(meta.session_id()).second) {
        violations.push_back("connection " + std::to_string(conn.index) +
                             ": session id used on an earlier connection");
      }
    } else if (meta.session_id() != conn.session_id) {
      violation(conn.index, "session id changed within the connection");
    }
    // operator[] gives an empty string for a header that was not sent. It works on the snapshot,
    // so the record itself gains no entry.
    if (meta.connect_id() != snapshot.headers["X-Api-Connect-Id"]) {
      violation(conn.index, "message connect id differs from the header");
    }
    if (meta.resource_id() != snapshot.headers["X-Api-Resource-Id"]) {
      violation(conn.index, "message resource id differs from the header");
    }
    if (r.event() == 200 && !snapshot.started_sent) {
      violation(conn.index, "audio before the session was started");
    }
    if (r.event() == 100 && conn.requests > 0) {
      violation(conn.index, "a second StartSession on one connection");
    }
  }

  asio::awaitable<void> read_loop(std::shared_ptr<Conn> conn) {
    beast::flat_buffer buffer;
    std::string reason = "client went";
    for (;;) {
      // Looked at between messages, so a read already waiting when the stall step runs still takes
      // its message.
      if (conn->stalled) {
        reason = "stalled";
        break;
      }
      // Without this each message would be parsed together with those before it, as async_read
      // appends.
      buffer.clear();
      auto [ec, n] = co_await conn->ws.async_read(buffer, kTuple);
      if (ec == websocket::error::closed) {
        // Either side may start the closing handshake; the reason tells which did.
        reason = conn->close_sent ? "closed" : "closed by the client";
        break;
      }
      if (ec) {
        reason = "client went: " + ec.message();
        break;
      }
      if (!conn->ws.got_binary()) {
        violation(conn->index, "the client sent a text message");
        continue;
      }
      ast2::Ast2Request request;
      // A flat_buffer keeps the message in one contiguous piece, which ParseFromArray needs.
      auto data = buffer.cdata();
      // Bytes that do not parse are neither counted nor recorded, unlike a request that parses but
      // breaks a rule.
      if (!request.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
        violation(conn->index, "a message that is no Ast2Request");
        continue;
      }
      check_request(*conn, request);
      ++conn->requests;
      if (request.event() == 200) ++conn->audio;
      if (request.event() == 102) ++conn->finishes;
      std::function<void(const ast2::Ast2Request&)> callback;
      // The callback is copied out together with the recording of the request, so it can run
      // afterwards, outside the update.
      update([&] {
        connections[conn->index].requests.push_back(FakeRequest{request, Clock::now()});
        callback = audio_callback;
      });
      // Runs on the service's thread, so a slow callback delays all connections.
      if (callback && request.event() == 200) callback(request);
      // Comes after the request is in the record, because run_responder fetches it from there when
      // it wakes.
      conn->wake.cancel();
      // deaf_after(1) still counts and records the first request, then reads no more, so a waiting
      // expect_start can go on.
      if (conn->deaf_after != 0 && conn->requests >= conn->deaf_after) {
        reason = "deaf";
        break;
      }
    }
    conn->reader_done = true;
    // Frees a step that is still waiting, which then finds reader_done set.
    conn->wake.cancel();
    // A stall has already had its end recorded by the step. Going deaf stops the reading only: the
    // script can go on sending, so the record is not marked as ended here.
    if (reason != "stalled" && reason != "deaf") end_connection(conn->index, reason);
  }

  // Waits until `ready()` or the reader has ended.
  template <class Pred>
  asio::awaitable<bool> wait_for(std::shared_ptr<Conn> conn, Pred ready) {
    // The condition comes first, so a step whose count was already reached passes even when the
    // reader has ended.
    while (!ready()) {
      if (conn->reader_done) co_return false;
      conn->wake.expires_at(Clock::time_point::max());
      co_await conn->wake.async_wait(kTuple);
    }
    co_return true;
  }

  // Returns false if the write failed. Callers await it before they send again, because a
  // WebSocket stream takes one write at a time.
  asio::awaitable<bool> send_response(std::shared_ptr<Conn> conn,
                                      const ast2::TranslateResponse& response) {
    std::string bytes = response.SerializeAsString();
    // Set before the write starts. The client could answer with audio as soon as the bytes arrive,
    // and check_request would then report it as too early.
    if (response.event() == 150) update([&] { connections[conn->index].started_sent = true; });
    conn->ws.binary(true);
    // An entry means that the write was begun, and its time is that moment, not when the write
    // finished.
    update([&] {
      connections[conn->index].sent.push_back(FakeConnection::Sent{response.event(), Clock::now()});
    });
    auto [ec, n] = co_await conn->ws.async_write(asio::buffer(bytes), kTuple);
    co_return !ec;
  }

  asio::awaitable<void> run_demo(std::shared_ptr<Conn> conn) {
    std::size_t answered = 0;
    // 0.6 seconds are 57600 bytes, sent below as two halves of 28800. Each half is 7200 whole
    // samples, so no float is split between two messages.
    const std::string tone = fake::tone_f32(0.6);
    for (std::size_t round = 1;; ++round) {
      // The threshold is a running total: answers follow after 10, 20 and 30 audio requests, so 25
      // give two. If many arrive at once, the rounds they cover are answered one after another.
      if (!co_await wait_for(conn, [&] { return conn->audio >= round * 10; })) co_return;
      ++answered;
      const std::string n = std::to_string(answered);
      // Subtitles come first, then the tone between a sentence start and a sentence end.
      const std::vector<FakeStep> answer = {fake::subtitle(650, "hello"),
                                            fake::subtitle(651, "hello number " + n),
                                            fake::subtitle(652, "hello number " + n),
                                            fake::subtitle(653, "你好"),
                                            fake::subtitle(655, "你好，第" + n + "句"),
                                            fake::sentence_start(),
                                            fake::speech(tone.substr(0, tone.size() / 2)),
                                            fake::speech(tone.substr(tone.size() / 2)),
                                            fake::sentence_end()};
      for (const auto& s : answer) {
        if (!co_await send_response(conn, s.response)) co_return;
      }
    }
  }

  asio::awaitable<void> run_responder(std::shared_ptr<Conn> conn, const FakeStep& s) {
    FakeResponder responder = s.make_responder(conn->index);
    // The index of the first request not yet answered. It starts at 0, so requests from before
    // this step are answered too, the first one included.
    std::size_t handled = 0;
    for (;;) {
      if (!co_await wait_for(conn, [&] { return conn->requests > handled; })) co_return;
      // Copies the new requests under the lock and releases it before the responder runs and the
      // answers are written. What arrives meanwhile is picked up in the next round.
      std::vector<ast2::Ast2Request> pending;
      {
        std::lock_guard lock(mutex);
        const auto& requests = connections[conn->index].requests;
        for (std::size_t i = handled; i < requests.size(); ++i) {
          pending.push_back(requests[i].request);
        }
      }
      // Advances by what was copied, not by conn->requests, so that no request is skipped.
      handled += pending.size();
      for (const auto& request : pending) {
        for (const auto& response : responder(request)) {
          if (!co_await send_response(conn, response)) co_return;
        }
      }
    }
  }

  // Must run on the service's thread. Connections already recorded as ended, stalled ones among
  // them, are neither cut nor counted.
  std::size_t drop_open_connections() {
    std::size_t dropped = 0;
    for (const auto& weak : live) {
      auto conn = weak.lock();
      if (!conn) continue;
      {
        std::lock_guard lock(mutex);
        if (connections[conn->index].ended) continue;
      }
      close_socket(*conn, false);
      end_connection(conn->index, "dropped");
      ++dropped;
    }
    return dropped;
  }

  // Runs beside read_loop. A false from a wait or a failed write means that the client is gone,
  // and the remaining steps are given up.
  asio::awaitable<void> run_script(std::shared_ptr<Conn> conn, std::size_t from) {
    for (std::size_t i = from; i < conn->script.size(); ++i) {
      const FakeStep& s = conn->script[i];
      switch (s.kind) {
        case FakeStep::Kind::reject:
        case FakeStep::Kind::hang_before_tls:
        case FakeStep::Kind::hang_before_upgrade:
          break;  // only meaningful as the first step
        case FakeStep::Kind::expect_start:
          if (!co_await wait_for(conn, [&] { return conn->requests >= 1; })) co_return;
          break;
        case FakeStep::Kind::send:
          if (!co_await send_response(conn, s.response)) co_return;
          break;
        case FakeStep::Kind::send_raw: {
          conn->ws.binary(true);
          auto [ec, n] = co_await conn->ws.async_write(asio::buffer(s.bytes), kTuple);
          if (ec) co_return;
          break;
        }
        case FakeStep::Kind::send_text: {
          conn->ws.text(true);
          auto [ec, n] = co_await conn->ws.async_write(asio::buffer(s.bytes), kTuple);
          if (ec) co_return;
          break;
        }
        case FakeStep::Kind::send_ping: {
          auto [ec] = co_await conn->ws.async_ping({}, kTuple);
          if (ec) co_return;
          break;
        }
        case FakeStep::Kind::close: {
          // Set before the close frame goes out, since read_loop may see the closing handshake end
          // while this coroutine still waits.
          conn->close_sent = true;
          (void)co_await conn->ws.async_close(websocket::close_code::normal, kTuple);
          co_return;
        }
        case FakeStep::Kind::drop: {
          // The same order as in drop_open_connections. No suspension lies between the two calls,
          // so "dropped" is recorded before the reader can resume and report its error.
          close_socket(*conn, false);
          end_connection(conn->index, "dropped");
          co_return;
        }
        case FakeStep::Kind::reset: {
          close_socket(*conn, true);
          end_connection(conn->index, "reset");
          co_return;
        }
        case FakeStep::Kind::deaf_after:
          break;  // taken when the connection was upgraded
        case FakeStep::Kind::stall:
          // The record shows the end at once, although the socket is not closed here.
          conn->stalled = true;
          end_connection(conn->index, "stalled");
          co_return;
        case FakeStep::Kind::wait_audio:
          if (!co_await wait_for(conn, [&] { return conn->audio >= s.count; })) co_return;
          break;
        case FakeStep::Kind::wait_finish:
          if (!co_await wait_for(conn, [&] { return conn->finishes >= 1; })) co_return;
          break;
        case FakeStep::Kind::pause: {
          asio::steady_timer timer(io, s.duration);
          co_await timer.async_wait(kTuple);
          break;
        }
        case FakeStep::Kind::demo:
          // run_demo has no last round. It returns when the client is gone, so steps after it are
          // not played, and the same goes for answer_with.
          co_await run_demo(conn);
          co_return;
        case FakeStep::Kind::answer_with:
          co_await run_responder(conn, s);
          co_return;
      }
    }
  }
};

FakeAstService::FakeAstService(const TestCertificateAuthority& authority)
    : FakeAstService(authority, {"localhost"}, {"127.0.0.1"}) {}

FakeAstService::FakeAstService(const TestCertificateAuthority& authority,
                               const std::vector<std::string>& dns_names,
                               const std::vector<std::string>& ip_addresses)
    : impl_(std::make_unique<Impl>()) {
  port_ = listen_on_loopback(authority, dns_names, ip_addresses, impl_->tls, impl_->acceptor);
  // Gives io its first work before the thread starts. With none, run() would return immediately.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeAstService::~FakeAstService() {
  // Leaves suspended coroutines unfinished. The thread must be joined before impl_ goes, since it
  // still uses io until run returns.
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeAstService::url(const std::string& path) const {
  // The name is fixed to localhost. A test that passes its own dns_names must include it if the
  // client is to accept the certificate for this address.
  return "wss://localhost:" + std::to_string(port_) + path;
}

void FakeAstService::set_scripts(std::vector<FakeScript> scripts) {
  std::lock_guard lock(impl_->mutex);
  // Connections already numbered keep their scripts, and the count goes on: if one connection came
  // before, scripts[0] is not played.
  impl_->scripts = std::move(scripts);
}

void FakeAstService::set_default_script(FakeScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->default_script = std::move(script);
}

void FakeAstService::on_audio(std::function<void(const ast2::Ast2Request&)> callback) {
  std::lock_guard lock(impl_->mutex);
  // Takes effect on open connections too, because read_loop fetches the callback for each request.
  // An empty function turns it off.
  impl_->audio_callback = std::move(callback);
}

void FakeAstService::adopt(std::unique_ptr<UpgradedStream> upgrade) {
  // Wrapped so that the posted lambda can be copied. The work moves to the service's thread, where
  // `live` may be touched.
  auto moved = std::make_shared<std::unique_ptr<UpgradedStream>>(std::move(upgrade));
  asio::post(impl_->io, [this, moved] { impl_->adopt(std::move(*moved)); });
}

std::size_t FakeAstService::drop_connections() {
  std::promise<std::size_t> dropped;
  // Blocks until the service's thread has done the work, which is why the references stay valid.
  // Calling it from the audio callback or a responder would block the very thread it waits for.
  asio::post(impl_->io, [&] { dropped.set_value(impl_->drop_open_connections()); });
  return dropped.get_future().get();
}

std::size_t FakeAstService::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

FakeConnection FakeAstService::connection(std::size_t index) const {
  std::lock_guard lock(impl_->mutex);
  // Throws std::out_of_range for a number not yet given out. The result is a snapshot, so ask
  // again to see later requests.
  return impl_->connections.at(index);
}

std::vector<FakeConnection> FakeAstService::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::vector<std::string> FakeAstService::violations() const {
  return impl_->violations_so_far();
}

bool FakeAstService::wait_until(const std::function<bool(const std::vector<FakeConnection>&)>& done,
                                std::chrono::milliseconds limit) const {
  return impl_->wait_until(done, limit);
}

bool FakeAstService::wait_for_connections(std::size_t count,
                                          std::chrono::milliseconds limit) const {
  // A connection counts as soon as it has its record, before TLS and the upgrade, and still counts
  // after it has ended.
  return wait_until([&](const auto& c) { return c.size() >= count; }, limit);
}

}  // namespace kestrel::testing
