/*
 * Serves a scripted speech peer over TLS WebSocket on loopback, with all network work done by
 * coroutines on one background thread. A connection is enrolled in the shared record, given its
 * own copy of a script, taken through the TLS handshake and upgrade, and then run by two
 * coroutines: one reads and records client frames, the other plays the steps. They share the
 * connection's state without a lock because they run on the same thread, and the reader wakes the
 * player through a timer. The test's thread sees only what is kept under the record's mutex, or
 * posts work to the service's thread.
 */
#include "fakes/fake_tts_service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "fakes/fake_record.h"
#include "fakes/loopback_tls_listener.h"
#include "fakes/upgraded_stream.h"

namespace kestrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// Makes each awaited operation yield its error code as a value instead of throwing, so a client
// that disconnects is an ordinary branch in the coroutines.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Big-endian, highest byte first: 150 is appended as 00 00 00 96.
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Inverse of put32. It reads s[at] to s[at + 3] without a bounds check. The cast to an unsigned
// byte matters: a negative char would otherwise sign-extend and overwrite the higher bytes with
// ones.
std::uint32_t get32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
  return v;
}

// Layout: four header bytes, event, session length, session, payload length, payload. The type
// fills the high half of the second byte, so 11 gives B4 and 9 gives 94. With the 12-character
// session, a 2-byte payload makes a frame of 4 + 4 + 4 + 12 + 4 + 2 = 30 bytes.
std::string server_frame(int type, std::uint32_t event, const std::string& payload) {
  std::string out = {'\x11', static_cast<char>((type << 4) | 4), '\x10', '\x00'};
  put32(out, event);
  const std::string session = "fake-session";
  put32(out, static_cast<std::uint32_t>(session.size()));
  out += session;
  put32(out, static_cast<std::uint32_t>(payload.size()));
  return out + payload;
}

}  // namespace

namespace fake_tts {
std::string audio(const std::string& pcm, std::uint32_t event) {
  return server_frame(11, event, pcm);
}
std::string full(std::uint32_t event, const std::string& json) {
  return server_frame(9, event, json);
}
// Unlike server_frame, this layout has the code where the event would be and no session field, so
// the payload length follows the code directly.
std::string error(std::uint32_t code, const std::string& payload) {
  std::string out = {'\x11', '\xF0', '\x10', '\x00'};
  put32(out, code);
  put32(out, static_cast<std::uint32_t>(payload.size()));
  return out + payload;
}
// Repeats one sample value as 16-bit little-endian, so a test can tell from the bytes which audio
// it received: tag 1 with 2 samples gives 01 00 01 00.
std::string pcm(std::int16_t tag, int samples) {
  std::string out;
  for (int i = 0; i < samples; ++i) {
    out.push_back(static_cast<char>(tag & 0xFF));
    out.push_back(static_cast<char>((tag >> 8) & 0xFF));
  }
  return out;
}
// The count is the total since the connection opened, not the number still to come.
FakeTtsStep wait_frames(int count) { return {FakeTtsStep::Kind::wait_frames, {}, count}; }
FakeTtsStep send(std::string bytes) { return {FakeTtsStep::Kind::send, std::move(bytes), 0}; }
FakeTtsStep send_text(std::string text) {
  return {FakeTtsStep::Kind::send_text, std::move(text), 0};
}
FakeTtsStep pause(int ms) { return {FakeTtsStep::Kind::pause, {}, ms}; }
FakeTtsStep hang() { return {FakeTtsStep::Kind::hang, {}, 0}; }
FakeTtsStep hang_before_tls() { return {FakeTtsStep::Kind::hang_before_tls, {}, 0}; }
// Reuses the generic step fields: the count carries the HTTP status and the bytes carry the reason
// phrase. It takes effect only as the first step of a script.
FakeTtsStep reject(int http_status, std::string reason) {
  return {FakeTtsStep::Kind::reject, std::move(reason), http_status};
}
FakeTtsStep close() { return {FakeTtsStep::Kind::close, {}, 0}; }
FakeTtsStep answer() { return {FakeTtsStep::Kind::answer, {}, 0}; }
// Sends the audio only after four client frames, then waits for the total to reach five, which is
// one more frame after event 152. With 3 chunks the script has 3 + 3 + 2 = 8 steps.
FakeTtsScript speak(std::int16_t tag, int chunks, int samples) {
  FakeTtsScript script = {wait_frames(4), send(full(50, "{}")), send(full(150, "{}"))};
  for (int i = 0; i < chunks; ++i) script.push_back(send(audio(pcm(tag, samples))));
  script.push_back(send(full(152, "{}")));
  script.push_back(wait_frames(5));
  return script;
}
}  // namespace fake_tts

// The inherited mutex guards the records, the scripts and the responder factory, which the test's
// thread also reaches. The rest is used by the service's thread once that is running.
struct FakeTtsService::Impl : FakeRecord<FakeTtsConnection> {
  asio::io_context io{1};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::vector<FakeTtsScript> scripts;
  std::optional<FakeTtsScript> default_script;  // speak(1) without one
  std::function<FakeTtsResponder(std::size_t)> make_responder;

  using Ws = websocket::stream<asio::ssl::stream<tcp::socket>>;
  struct Conn {
    // For a freshly accepted socket, whose TLS handshake is still to be done. The timer never
    // expires by itself, so a wait on it ends only when it is cancelled or re-armed.
    Conn(asio::io_context& io, asio::ssl::context& tls, tcp::socket socket)
        : ws(std::move(socket), tls), wake(io) {
      wake.expires_at(asio::steady_timer::time_point::max());
    }
    // For an adopted stream, where TLS is already established and must not be negotiated again.
    Conn(asio::io_context& io, asio::ssl::stream<tcp::socket> stream)
        : ws(std::move(stream)), wake(io) {
      wake.expires_at(asio::steady_timer::time_point::max());
    }
    Ws ws;
    std::size_t index = 0;
    FakeTtsScript script;
    asio::steady_timer wake;  // cancelled whenever a frame arrives or the client goes
    std::size_t frames = 0;
    bool gone = false;
    std::deque<FakeTtsClientFrame> inbox;  // frames the responder has not seen yet
  };
  // Weak references, so this list does not keep a finished connection's socket open; the
  // coroutines own the connection.
  std::vector<std::weak_ptr<Conn>> live;  // touched on the service's thread only

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      auto conn = std::make_shared<Conn>(io, tls, std::move(socket));
      enrol(conn);
      asio::co_spawn(io, serve(conn), asio::detached);
    }
  }

  // Runs before the handshake, so a client that fails TLS still takes an index and uses up a
  // script. Index and record are made under one lock to keep them matched. The script is copied,
  // so later changes to the scripts do not reach this connection.
  void enrol(const std::shared_ptr<Conn>& conn) {
    update([&] {
      conn->index = connections.size();
      connections.emplace_back();
      conn->script = conn->index < scripts.size() ? scripts[conn->index]
                     : default_script             ? *default_script
                                                  : fake_tts::speak(1);
    });
    std::erase_if(live, [](const std::weak_ptr<Conn>& c) { return c.expired(); });
    live.push_back(conn);
  }

  // Enters at serve_request because the handshake and the reading of the request are already done.
  // A leading hang_before_tls step therefore has no effect here.
  void adopt(std::unique_ptr<UpgradedStream> upgrade) {
    auto conn = std::make_shared<Conn>(io, std::move(upgrade->stream));
    enrol(conn);
    auto request = std::make_shared<http::request<http::string_body>>(std::move(upgrade->request));
    asio::co_spawn(io, serve_request(conn, request), asio::detached);
  }

  // Must run on the service's thread. Closing the TCP socket beneath TLS and WebSocket skips both
  // goodbyes and makes the pending read fail, which is how read_loop learns of the end and sets
  // `gone`.
  std::size_t drop_all() {
    std::size_t dropped = 0;
    for (const auto& weak : live) {
      auto conn = weak.lock();
      if (!conn || conn->gone) continue;
      boost::system::error_code ignored;
      auto& socket = beast::get_lowest_layer(conn->ws);
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      ++dropped;
    }
    return dropped;
  }

  // The client's frames: header 11 14 10 00, the event, a session id for the session's events,
  // the JSON payload.
  void record_frame(Conn& conn, const std::string& bytes) {
    FakeTtsClientFrame frame;
    // Twelve bytes are the shortest frame: header, event and one length. The explicit length 4 is
    // needed because the header ends in a zero byte, at which a plain literal would stop.
    if (bytes.size() < 12 || bytes.substr(0, 4) != std::string("\x11\x14\x10\x00", 4)) {
      return violation(conn.index, "client frame with a wrong header");
    }
    frame.event = get32(bytes, 4);
    std::size_t at = 8;
    const bool with_session = frame.event == 100 || frame.event == 102 || frame.event == 200;
    if (with_session) {
      const std::uint32_t n = get32(bytes, at);
      frame.session_id = bytes.substr(at + 4, n);
      at += 4 + n;
    }
    const std::uint32_t m = get32(bytes, at);
    frame.payload = bytes.substr(at + 4, m);
    // The lengths must account for the whole message. For a sessionless event with payload {},
    // `at` is 8 and m is 2, so 8 + 4 + 2 = 14 bytes. A mismatch is reported, but the frame is
    // still recorded and queued.
    if (at + 4 + m != bytes.size()) violation(conn.index, "client frame length mismatch");
    conn.inbox.push_back(frame);
    update([&] { connections[conn.index].frames.push_back(frame); });
  }

  // Runs beside the script for the whole connection, so frames are counted even while a step is
  // sending or pausing. It is the only reader of the WebSocket, as Beast allows one read at a
  // time.
  asio::awaitable<void> read_loop(std::shared_ptr<Conn> conn) {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await conn->ws.async_read(buffer, kTuple);
      if (ec) break;
      record_frame(*conn, beast::buffers_to_string(buffer.data()));
      // Counts every message, including one record_frame refused for its header, so wait_frames
      // advances on bad frames too.
      ++conn->frames;
      conn->wake.cancel();
    }
    // Set before the cancel, so that a woken waiter finds the flag when it rechecks its condition.
    conn->gone = true;
    conn->wake.cancel();
    update([&] { connections[conn->index].ended = true; });
  }

  // Frames that arrived before this step are still in the inbox, so the responder sees the
  // connection from its first frame. After the client goes, the queued frames are still handed
  // over before the loop ends, unless a write fails first.
  asio::awaitable<void> answer(std::shared_ptr<Conn> conn) {
    FakeTtsResponder responder;
    {
      // The factory runs with the record's lock held, so it must not call service methods that
      // take the same lock. The scope releases it before the coroutine can suspend.
      std::lock_guard lock(mutex);
      if (make_responder) responder = make_responder(conn->index);
    }
    for (;;) {
      while (!conn->gone && conn->inbox.empty()) {
        conn->wake.expires_at(asio::steady_timer::time_point::max());
        co_await conn->wake.async_wait(kTuple);
      }
      if (conn->inbox.empty()) co_return;
      FakeTtsClientFrame frame = std::move(conn->inbox.front());
      conn->inbox.pop_front();
      // Without a responder, frames are taken off the queue and left unanswered.
      if (!responder) continue;
      for (FakeReply& reply : responder(frame)) {
        conn->ws.binary(true);
        auto [ec, sent] = co_await conn->ws.async_write(asio::buffer(reply.bytes), kTuple);
        if (ec) co_return;
        // Runs on the service's thread after this write completes and before the next reply is
        // written.
        if (reply.on_sent) reply.on_sent();
      }
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Conn> conn) {
    // The handshake is never answered, but raw bytes are read and discarded, because a failing
    // read is what shows that the client has given up.
    if (!conn->script.empty() && conn->script.front().kind == FakeTtsStep::Kind::hang_before_tls) {
      char byte;
      auto [ec, n] = co_await beast::get_lowest_layer(conn->ws).async_read_some(
          asio::buffer(&byte, 1), kTuple);
      while (!ec) {
        std::tie(ec, n) = co_await beast::get_lowest_layer(conn->ws).async_read_some(
            asio::buffer(&byte, 1), kTuple);
      }
      update([&] { connections[conn->index].ended = true; });
      co_return;
    }
    auto [tls_error] =
        co_await conn->ws.next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
    // The connection's record stays, without target or headers.
    if (tls_error) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_error, n] =
        co_await http::async_read(conn->ws.next_layer(), buffer, request, kTuple);
    if (read_error) co_return;
    co_await serve_request(conn,
                           std::make_shared<http::request<http::string_body>>(std::move(request)));
  }

  asio::awaitable<void> serve_request(std::shared_ptr<Conn> conn,
                                      std::shared_ptr<http::request<http::string_body>> read) {
    const http::request<http::string_body>& request = *read;
    update([&] {
      auto& record = connections[conn->index];
      record.target = std::string(request.target());
      for (const auto& field : request) {
        record.headers[std::string(field.name_string())] = std::string(field.value());
      }
    });
    // Decided before the WebSocket handshake, since an HTTP status can only be given in place of
    // the upgrade.
    if (!conn->script.empty() && conn->script.front().kind == FakeTtsStep::Kind::reject) {
      const FakeTtsStep& step = conn->script.front();
      http::response<http::string_body> response{static_cast<http::status>(step.count),
                                                 request.version()};
      response.reason(step.bytes);
      response.set(http::field::content_type, "text/plain");
      response.body() = "refused by the fake service";
      response.prepare_payload();
      response.keep_alive(false);
      (void)co_await http::async_write(conn->ws.next_layer(), response, kTuple);
      boost::system::error_code ignored;
      beast::get_lowest_layer(conn->ws).close(ignored);
      update([&] { connections[conn->index].ended = true; });
      co_return;
    }
    auto [accept_error] = co_await conn->ws.async_accept(request, kTuple);
    if (accept_error) co_return;
    conn->ws.binary(true);
    // Started before the first step, because wait_frames, hang and answer depend on it to count
    // frames, fill the inbox and wake them.
    asio::co_spawn(io, read_loop(conn), asio::detached);
    for (std::size_t i = 0; i < conn->script.size(); ++i) {
      const FakeTtsStep step = conn->script[i];
      switch (step.kind) {
        case FakeTtsStep::Kind::hang_before_tls:
        case FakeTtsStep::Kind::reject:
          break;
        case FakeTtsStep::Kind::wait_frames:
          // Each frame cancels the timer, so the total is checked again after every wake. No wake
          // is lost between check and wait, as both coroutines share one thread. If the client
          // goes, the step ends early and the script moves on.
          while (!conn->gone && conn->frames < static_cast<std::size_t>(step.count)) {
            conn->wake.expires_at(asio::steady_timer::time_point::max());
            co_await conn->wake.async_wait(kTuple);
          }
          break;
        case FakeTtsStep::Kind::send: {
          conn->ws.binary(true);
          auto [ec, sent] = co_await conn->ws.async_write(asio::buffer(step.bytes), kTuple);
          // A failed write abandons the remaining steps.
          if (ec) co_return;
          break;
        }
        case FakeTtsStep::Kind::send_text: {
          conn->ws.text(true);
          auto [ec, sent] = co_await conn->ws.async_write(asio::buffer(step.bytes), kTuple);
          if (ec) co_return;
          break;
        }
        case FakeTtsStep::Kind::pause: {
          // A timer of its own, so arriving frames do not cut the pause short.
          asio::steady_timer timer(io, std::chrono::milliseconds(step.count));
          co_await timer.async_wait(kTuple);
          break;
        }
        case FakeTtsStep::Kind::hang:
          while (!conn->gone) {
            conn->wake.expires_at(asio::steady_timer::time_point::max());
            co_await conn->wake.async_wait(kTuple);
          }
          co_return;
        case FakeTtsStep::Kind::close: {
          (void)co_await conn->ws.async_close(websocket::close_code::normal, kTuple);
          co_return;
        }
        case FakeTtsStep::Kind::answer:
          // Returns once the client is gone or a write fails; steps placed after this one are not
          // played.
          co_await answer(conn);
          co_return;
      }
    }
    // The script is done: hold the connection until the client drops it.
    while (!conn->gone) {
      conn->wake.expires_at(asio::steady_timer::time_point::max());
      co_await conn->wake.async_wait(kTuple);
    }
  }
};

FakeTtsService::FakeTtsService(const TestCertificateAuthority& authority)
    : impl_(std::make_unique<Impl>()) {
  // The port is bound before the constructor returns, so a client can connect at once. The accept
  // loop is queued before the thread starts, because run() returns immediately when there is no
  // work.
  port_ = listen_on_loopback(authority, {"localhost"}, {"127.0.0.1"}, impl_->tls, impl_->acceptor);
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeTtsService::~FakeTtsService() {
  // The accept loop keeps the context busy, so without the stop the join would never return. The
  // join must finish before the state the thread uses is destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

void FakeTtsService::set_scripts(std::vector<FakeTtsScript> scripts) {
  impl_->update([&] {
    // Pads the indexes already used with empty scripts. After two connections, passing A and B
    // gives {empty, empty, A, B}, so the third connection plays A.
    impl_->scripts.clear();
    // Scripts count from the next connection on.
    impl_->scripts.resize(impl_->connections.size());
    for (auto& s : scripts) impl_->scripts.push_back(std::move(s));
  });
}

void FakeTtsService::set_default_script(FakeTtsScript script) {
  impl_->update([&] { impl_->default_script = std::move(script); });
}

void FakeTtsService::set_responder(
    std::function<FakeTtsResponder(std::size_t connection)> make_responder) {
  // The factory is looked up when a connection reaches its answer step, so it may be set after the
  // client connected but not after that step began.
  impl_->update([&] { impl_->make_responder = std::move(make_responder); });
}

void FakeTtsService::adopt(std::unique_ptr<UpgradedStream> upgrade) {
  auto moved = std::make_shared<std::unique_ptr<UpgradedStream>>(std::move(upgrade));
  // Enrolment happens on the service's thread, so the connection may not be in the records yet
  // when this call returns.
  asio::post(impl_->io, [this, moved] { impl_->adopt(std::move(*moved)); });
}

// Blocks until the service's thread has done the work, which also keeps the captured promise
// alive. Calling it from a responder or an on_sent callback would deadlock, as those run on that
// thread.
std::size_t FakeTtsService::drop_connections() {
  std::promise<std::size_t> dropped;
  asio::post(impl_->io, [&] { dropped.set_value(impl_->drop_all()); });
  return dropped.get_future().get();
}

std::vector<FakeTtsConnection> FakeTtsService::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::vector<std::string> FakeTtsService::violations() const {
  return impl_->violations_so_far();
}

// The predicate runs with the record's lock held, so it must use the vector it is given; calling
// connections() or violations() from inside it would deadlock.
bool FakeTtsService::wait_until(
    const std::function<bool(const std::vector<FakeTtsConnection>&)>& done,
    std::chrono::milliseconds limit) const {
  return impl_->wait_until(done, limit);
}

}  // namespace kestrel::testing
