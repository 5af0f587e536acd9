/*
 * Runs a scripted TLS WebSocket server on one background thread and records what its clients send.
 * The builder functions turn a test's wishes into steps, and a connection copies its script when
 * it is enrolled. It then passes through the TLS handshake, the upgrade request and the WebSocket
 * accept, after which two coroutines share it: read_loop decodes and records frames while
 * run_script plays the steps. They meet through the counters, the inbox and the wake timer of
 * Conn, which stay on the service's thread. Records and scripts are also reached from test
 * threads, so those go through the mutex inherited from FakeRecord.
 */
#include "fakes/fake_asr_service.h"

#include <zlib.h>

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
#include <nlohmann/json.hpp>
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
using Clock = std::chrono::steady_clock;

namespace {

// Awaited operations return their error code as the first tuple element instead of throwing, so a
// peer that goes away is an ordinary branch in the coroutines.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Most significant byte first, whatever the host's byte order: 258 gives the bytes 00 00 01 02.
std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// The inverse of be32. The caller must make sure that four bytes exist from `at` on. The cast to
// an unsigned byte matters: where char is signed, a byte of 0x80 or more would otherwise
// sign-extend and set the higher bits.
std::uint32_t read_be32(const std::string& bytes, std::size_t at) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < 4; ++i) n = n << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return n;
}

// The service's own inflater: whole-member gzip only, nothing after the member.
bool inflate_gzip(const std::string& in, std::string& out) {
  z_stream stream{};
  // 15 is the largest window, and adding 16 makes zlib accept a gzip wrapper only, so a zlib or
  // raw deflate stream is refused.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  char buffer[16384];
  int code = Z_OK;
  // Each pass moves up to 16 KiB into out. Truncated or empty input also ends the loop: with
  // nothing left to read or produce, inflate returns Z_BUF_ERROR, which is not Z_OK.
  while (code == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    code = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  // Bytes after the first member leave avail_in above zero, and a truncated member does not reach
  // Z_STREAM_END. Both give false, and out may then hold partial data.
  const bool whole = code == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return whole;
}

FakeAsrStep step(FakeAsrStep::Kind kind) { return FakeAsrStep{kind}; }

}  // namespace

namespace fake_asr {
FakeAsrStep reject(int http_status) {
  FakeAsrStep s{FakeAsrStep::Kind::reject};
  s.http_status = http_status;
  return s;
}
// Looked at in serve, before the handshake. A connection taken over through adopt starts after
// that point, so there this step has no effect.
FakeAsrStep hang_before_tls() { return step(FakeAsrStep::Kind::hang_before_tls); }
// Looked at in serve_request, so it works for adopted connections too.
FakeAsrStep hang_before_upgrade() { return step(FakeAsrStep::Kind::hang_before_upgrade); }
FakeAsrStep expect_request() { return step(FakeAsrStep::Kind::expect_request); }
// The count is a total since the connection began, not a number of further frames: wait_audio(3)
// followed by wait_audio(5) waits for two more. A count of 0 passes at once.
FakeAsrStep wait_audio(std::size_t count) {
  FakeAsrStep s{FakeAsrStep::Kind::wait_audio};
  s.count = count;
  return s;
}

std::string gzip(const std::string& bytes) {
  z_stream stream{};
  // 15 + 16 selects the largest window and a gzip wrapper, which is what inflate_gzip expects as
  // well.
  deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so one deflate call with Z_FINISH has room for the
  // whole output. The string is cut to the bytes written afterwards.
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Nothing ties the utterances to the text, and the duration is a constant that does not follow
// their times. An empty vector gives an empty JSON array, not null, because the list starts as an
// array. dump throws if a text is not valid UTF-8.
std::string result_json(const std::string& text, const std::vector<Utterance>& utterances) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& u : utterances) {
    list.push_back({{"text", u.text},
                    {"definite", u.definite},
                    {"start_time", u.start_time},
                    {"end_time", u.end_time}});
  }
  return nlohmann::json{{"audio_info", {{"duration", 1200}}},
                        {"result", {{"text", text}, {"utterances", list}}}}
      .dump();
}

FakeAsrStep response_json(const std::string& json, bool gzipped) {
  // The frame is four header bytes, the sequence number, the payload size and the payload. A plain
  // JSON text of 5 bytes therefore makes 4 + 4 + 4 + 5 = 17 bytes. The size is that of the payload
  // as sent, after compression.
  const std::string payload = gzipped ? gzip(json) : json;
  // Counts over the whole process, not per connection, and is taken when the step is built. A step
  // that is played on several connections carries the same number on each.
  static std::uint32_t sequence = 0;
  // 0x91 holds type 9 in its high four bits and flags 1 in the low ones. The low four bits of the
  // third byte tell gzip (0x11) from plain (0x10). The braced list keeps the trailing zero byte,
  // where a C string would end.
  return raw(std::string{0x11, static_cast<char>(0x91), gzipped ? '\x11' : '\x10', 0} +
             be32(++sequence) + be32(static_cast<std::uint32_t>(payload.size())) + payload);
}

FakeAsrStep result(const std::string& text, const std::vector<Utterance>& utterances) {
  return response_json(result_json(text, utterances));
}

// 0xF0 is type 15 with flags 0. The code stands where a response has its sequence number, and the
// message is sent uncompressed: a message of 2 bytes makes 4 + 4 + 4 + 2 = 14 bytes.
FakeAsrStep error_frame(std::uint32_t code, const std::string& message) {
  return raw(std::string{0x11, static_cast<char>(0xF0), 0x10, 0} + be32(code) +
             be32(static_cast<std::uint32_t>(message.size())) + message);
}

FakeAsrStep oversized_gzip(std::size_t inflated_bytes) {
  std::string json = R"({"result":{"text":"too big"},"pad":")";
  // The 2 stands for the closing quote and brace. The opening is 36 bytes long, so a request for
  // 1000 bytes adds 1000 - 36 - 2 = 962 letters. Requests of 38 or less add none and give 38
  // bytes; the comparison keeps the unsigned subtraction from wrapping.
  json.append(inflated_bytes > json.size() + 2 ? inflated_bytes - json.size() - 2 : 0, 'a');
  json += "\"}";
  return response_json(json);
}

// Adds no framing of its own, so a test can send wrong headers or sizes. response_json and
// error_frame end here with frames they have completed.
FakeAsrStep raw(std::string bytes) {
  FakeAsrStep s{FakeAsrStep::Kind::send_binary};
  s.bytes = std::move(bytes);
  return s;
}
FakeAsrStep text(std::string text) {
  FakeAsrStep s{FakeAsrStep::Kind::send_text};
  s.bytes = std::move(text);
  return s;
}
// Keeps the step's defaults, code 1000 and an empty reason.
FakeAsrStep close() { return step(FakeAsrStep::Kind::close); }
FakeAsrStep close(std::uint16_t code, std::string reason) {
  FakeAsrStep s{FakeAsrStep::Kind::close};
  s.close_code = code;
  s.bytes = std::move(reason);
  return s;
}
FakeAsrStep drop() { return step(FakeAsrStep::Kind::drop); }
FakeAsrStep stall() { return step(FakeAsrStep::Kind::stall); }
FakeAsrStep ignore_close() { return step(FakeAsrStep::Kind::ignore_close); }
FakeAsrStep pause(std::chrono::milliseconds duration) {
  FakeAsrStep s{FakeAsrStep::Kind::pause};
  s.duration = duration;
  return s;
}
// The factory is called in run_script when the step is reached, not here, so a responder can start
// with fresh state for its connection.
FakeAsrStep answer_with(std::function<FakeAsrResponder(std::size_t connection)> make_responder) {
  FakeAsrStep s{FakeAsrStep::Kind::answer_with};
  s.make_responder = std::move(make_responder);
  return s;
}
}  // namespace fake_asr

std::size_t FakeAsrConnection::audio_frames() const {
  std::size_t n = 0;
  // Type 2 is audio. A frame that decode refused was not recorded and is not counted.
  for (const auto& f : frames) n += f.message_type == 2;
  return n;
}

std::string FakeAsrConnection::audio() const {
  std::string out;
  for (const auto& f : frames) {
    // The payloads were inflated one by one, so joining them gives the same PCM however the client
    // cut it into frames.
    if (f.message_type == 2) out += f.payload;
  }
  return out;
}

// The base supplies the connection records, the mutex, update, violation and the waiting. A single
// thread runs io, so two coroutines do not run at the same moment and Conn needs no lock of its
// own.
struct FakeAsrService::Impl : FakeRecord<FakeAsrConnection> {
  asio::io_context io{1};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;

  std::vector<FakeAsrScript> scripts;
  // With this script run_script returns after the request, while read_loop goes on recording until
  // the client leaves.
  FakeAsrScript default_script{fake_asr::expect_request()};

  using Ws = websocket::stream<asio::ssl::stream<tcp::socket>>;

  // Kept alive by the shared_ptr copies in its coroutines. `live` holds weak ones, so the
  // connection goes away with the last coroutine that uses it.
  struct Conn {
    Conn(asio::io_context& io, asio::ssl::context& tls, tcp::socket socket)
        : ws(std::move(socket), tls), wake(io) {
      // The timer is set never to fire by itself, so a wait on it ends by being cancelled.
      wake.expires_at(Clock::time_point::max());
    }
    // Takes over a stream whose TLS handshake is already done.
    Conn(asio::io_context& io, asio::ssl::stream<tcp::socket> stream)
        : ws(std::move(stream)), wake(io) {
      wake.expires_at(Clock::time_point::max());
    }
    Ws ws;
    std::size_t index = 0;
    FakeAsrScript script;
    asio::steady_timer wake;  // cancelled whenever a frame arrives or the reader ends
    bool stalled = false;
    // Set by read_loop on its way out. It tells wait_for that nothing more will come, and
    // drop_where that there is nothing left to cut.
    bool reader_done = false;
    // Counts frames that passed decode. Since decode refuses a second full request, it stays at 0
    // or 1.
    std::size_t requests = 0;
    std::size_t audio = 0;
    std::deque<FakeAsrFrame> inbox;  // decoded frames a responder has not seen yet
  };
  std::vector<std::weak_ptr<Conn>> live;  // touched on the service's thread only

  void end_connection(std::size_t index, const std::string& reason) {
    // The first reason wins. After a drop the closed socket also makes read_loop fail, and its
    // later "client went" must not replace "dropped".
    update([&] {
      auto& c = connections[index];
      if (c.ended) return;
      c.ended = true;
      c.end_reason = reason;
    });
  }

  // A new connection's record and script.
  void enrol(Conn& conn) {
    // Index, record and script are settled in one update, so they stay in step: with two scripts,
    // connections 0 and 1 play them and connection 2 gets the default. The script is copied, so
    // set_scripts does not disturb a connection under way.
    update([&] {
      conn.index = connections.size();
      connections.emplace_back();
      conn.script = conn.index < scripts.size() ? scripts[conn.index] : default_script;
    });
  }

  void keep_live(const std::shared_ptr<Conn>& conn) {
    // Clears out finished connections first, so the list does not grow with the number ever
    // accepted.
    std::erase_if(live, [](const std::weak_ptr<Conn>& c) { return c.expired(); });
    live.push_back(conn);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      auto conn = std::make_shared<Conn>(io, tls, std::move(socket));
      enrol(*conn);
      keep_live(conn);
      // Spawned, not awaited, so a connection that hangs does not hold up the next accept.
      asio::co_spawn(io, serve(conn), asio::detached);
    }
  }

  // Runs on the service's thread. It joins the normal path at serve_request, because the handshake
  // and the reading of the request are done, and therefore takes the SNI name from the upgrade.
  void adopt(std::unique_ptr<UpgradedStream> upgrade) {
    auto conn = std::make_shared<Conn>(io, std::move(upgrade->stream));
    enrol(*conn);
    keep_live(conn);
    update([&] { connections[conn->index].server_name = upgrade->server_name; });
    auto request = std::make_shared<http::request<http::string_body>>(std::move(upgrade->request));
    asio::co_spawn(io, serve_request(conn, request), asio::detached);
  }

  std::size_t drop_where(const std::function<bool(const FakeAsrConnection&)>& which) {
    std::size_t dropped = 0;
    for (const auto& weak : live) {
      auto conn = weak.lock();
      if (!conn || conn->reader_done) continue;
      bool chosen = false;
      {
        // The test's predicate runs with the mutex held, so it should look only at the record it
        // is given. The scope closes before end_connection, which changes the records itself.
        std::lock_guard lock(mutex);
        const auto& record = connections[conn->index];
        chosen = !record.ended && which(record);
      }
      if (!chosen) continue;
      close_socket(*conn);
      end_connection(conn->index, "dropped");
      ++dropped;
    }
    return dropped;
  }

  static tcp::socket& socket_of(Conn& conn) { return beast::get_lowest_layer(conn.ws); }

  [[gnu::noinline]] static void close_socket(Conn& conn) {
    // Errors are ignored because the peer may be gone already. Closing makes pending operations on
    // the socket end with an error, which is how the connection's coroutines notice.
    boost::system::error_code ignored;
    socket_of(conn).shutdown(tcp::socket::shutdown_both, ignored);
    socket_of(conn).close(ignored);
  }

  // Reads below TLS and WebSocket, so whatever the client sends is swallowed without an answer.
  // Returns when the peer closes or the socket fails.
  asio::awaitable<void> hold_raw(tcp::socket& socket) {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
    }
  }

  // A mismatch is noted as a violation and the upgrade still goes on, so one connection can show
  // several. A missing header reads as an empty string, which fails each of the header checks.
  void check_upgrade(std::size_t index, const http::request<http::string_body>& request) {
    if (request.target() != "/api/v3/sauc/bigmodel_async") {
      violation(index, "upgrade target is " + std::string(request.target()));
    }
    auto header = [&](const char* name) {
      auto it = request.find(name);
      return it == request.end() ? std::string() : std::string(it->value());
    };
    if (header("X-Api-Key").empty()) violation(index, "no X-Api-Key");
    if (header("X-Api-Resource-Id") != "volc.seedasr.sauc.duration") {
      violation(index, "X-Api-Resource-Id is not the official one");
    }
    // Looks at the length alone: a UUID in text form has 32 hex digits and 4 hyphens.
    if (header("X-Api-Connect-Id").size() != 36) violation(index, "X-Api-Connect-Id is no UUID");
    if (header("X-Api-Sequence") != "-1") violation(index, "X-Api-Sequence is not -1");
  }

  asio::awaitable<void> serve(std::shared_ptr<Conn> conn) {
    const FakeAsrScript& script = conn->script;
    // An empty script counts as expect_request, which also avoids calling front() on an empty
    // vector.
    auto first = script.empty() ? FakeAsrStep::Kind::expect_request : script.front().kind;
    if (first == FakeAsrStep::Kind::hang_before_tls) {
      co_await hold_raw(socket_of(*conn));
      end_connection(conn->index, "hung before TLS");
      co_return;
    }
    auto [tls_error] =
        co_await conn->ws.next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
    // Done before the handshake's result is examined, so the name can be recorded even for a
    // client that refuses the certificate.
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
      end_connection(conn->index, "no upgrade request");
      co_return;
    }
    co_await serve_request(conn,
                           std::make_shared<http::request<http::string_body>>(std::move(request)));
  }

  // The upgrade request has been read: record it, then answer it as the script says.
  asio::awaitable<void> serve_request(std::shared_ptr<Conn> conn,
                                      std::shared_ptr<http::request<http::string_body>> read) {
    const FakeAsrScript& script = conn->script;
    auto first = script.empty() ? FakeAsrStep::Kind::expect_request : script.front().kind;
    const http::request<http::string_body>& request = *read;
    update([&] {
      auto& record = connections[conn->index];
      record.target = std::string(request.target());
      // A repeated header keeps its last value in the map, while header_order lists each
      // occurrence.
      for (const auto& field : request) {
        record.headers[std::string(field.name_string())] = std::string(field.value());
        record.header_order.push_back(std::string(field.name_string()));
      }
    });
    if (first == FakeAsrStep::Kind::hang_before_upgrade) {
      co_await hold_raw(socket_of(*conn));
      end_connection(conn->index, "hung before the upgrade");
      co_return;
    }
    if (first == FakeAsrStep::Kind::reject) {
      http::response<http::string_body> response{
          static_cast<http::status>(script.front().http_status), request.version()};
      response.body() = "refused by the fake service";
      response.prepare_payload();
      response.keep_alive(false);
      // Awaited before the socket is closed, so the response is written out first.
      co_await http::async_write(conn->ws.next_layer(), response, kTuple);
      close_socket(*conn);
      end_connection(conn->index, "rejected");
      co_return;
    }
    check_upgrade(conn->index, request);
    // Is given the request because it has already been taken off the stream; accept would
    // otherwise wait for another one.
    auto [accept_error] = co_await conn->ws.async_accept(request, kTuple);
    if (accept_error) {
      end_connection(conn->index, "upgrade failed");
      co_return;
    }
    update([&] { connections[conn->index].upgraded = true; });
    // The reader must run beside the script: the waits in run_script are met only by what
    // read_loop decodes.
    asio::co_spawn(io, read_loop(conn), asio::detached);
    co_await run_script(conn);
  }

  // The frame rules a client must keep; the payload decompressed, or nothing after a violation.
  std::optional<FakeAsrFrame> decode(Conn& conn, const std::string& bytes) {
    auto broken = [&](const std::string& why) -> std::optional<FakeAsrFrame> {
      violation(conn.index, why);
      return std::nullopt;
    };
    // Four header bytes and a four-byte size. The reads below rely on this minimum.
    if (bytes.size() < 8) return broken("frame shorter than 8 bytes");
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    if (b(0) != 0x11) return broken("byte 0 is not 0x11");
    // The high four bits are the type and the low four the flags: 0x20 is type 2 with flags 0.
    const int type = b(1) >> 4;
    if (type != 1 && type != 2) return broken("message type " + std::to_string(type));
    if ((b(1) & 0x0F) != 0) return broken("flags are not 0");
    // The low four bits must say gzip for both types. The high four are 1 for the JSON request and
    // 0 for audio.
    if (b(2) != (type == 1 ? 0x11 : 0x01)) return broken("wrong serialization/compression byte");
    if (b(3) != 0) return broken("reserved byte is not 0");
    // A frame of 108 bytes must declare 100.
    if (read_be32(bytes, 4) != bytes.size() - 8) return broken("payload size differs from frame");
    FakeAsrFrame frame;
    frame.message_type = type;
    frame.received_at = Clock::now();
    if (!inflate_gzip(bytes.substr(8), frame.payload))
      return broken("payload is not one gzip member");
    if (type == 1) {
      // The counters move after the checks, so a refused frame does not satisfy expect_request or
      // wait_audio.
      if (conn.requests > 0) return broken("a second full client request");
      // With exceptions turned off, bad JSON gives a discarded value that is not an object, so one
      // test covers both bad syntax and a wrong type.
      auto parsed = nlohmann::json::parse(frame.payload, nullptr, false);
      if (!parsed.is_object()) return broken("full client request is not a JSON object");
      ++conn.requests;
    } else {
      if (conn.requests == 0) return broken("audio before the full client request");
      if (frame.payload.empty()) return broken("empty audio frame");
      ++conn.audio;
    }
    return frame;
  }

  asio::awaitable<void> read_loop(std::shared_ptr<Conn> conn) {
    beast::flat_buffer buffer;
    std::string reason = "client went";
    for (;;) {
      // async_read appends, so without this a second message would still have the first in front
      // of it.
      buffer.clear();
      auto [ec, n] = co_await conn->ws.async_read(buffer, kTuple);
      // Can also be reached after a close step, when the client's close frame arrives in reply.
      if (ec == websocket::error::closed) {
        const websocket::close_reason& said = conn->ws.reason();
        update([&] {
          auto& record = connections[conn->index];
          record.client_closed = true;
          record.client_close_code = said.code;
          record.client_close_reason = std::string(said.reason.data(), said.reason.size());
        });
        reason = "closed by the client";
        break;
      }
      if (ec) break;
      if (!conn->ws.got_binary()) {
        // Noted, then reading goes on: a text message does not end the connection.
        violation(conn->index, "the client sent a text message");
        continue;
      }
      const std::string bytes = beast::buffers_to_string(buffer.cdata());
      if (auto frame = decode(*conn, bytes)) {
        // The inbox gets its copy first, because the next line moves the frame into the record.
        conn->inbox.push_back(*frame);
        update([&] { connections[conn->index].frames.push_back(std::move(*frame)); });
      }
      // Wakes a waiting step, which then sees the new counters and inbox. A refused frame wakes it
      // too, and wait_for simply checks again.
      conn->wake.cancel();
      // Not reading lets the socket buffers fill until the client's writes back up. Sleeping here
      // instead of returning keeps the connection object, and so its socket, alive. The flag is
      // not cleared again, so the hour is just the length of one sleep.
      while (conn->stalled) {
        asio::steady_timer timer(io, std::chrono::hours(1));
        co_await timer.async_wait(kTuple);
      }
    }
    conn->reader_done = true;
    // Without this a waiting step would sleep for good, since no further frame can wake it.
    conn->wake.cancel();
    end_connection(conn->index, reason);
  }

  template <class Pred>
  asio::awaitable<bool> wait_for(std::shared_ptr<Conn> conn, Pred ready) {
    // The condition is tested before reader_done, so frames that arrived before the client left
    // still count. Nothing can slip in between the test and the wait, because one thread runs both
    // sides.
    while (!ready()) {
      if (conn->reader_done) co_return false;
      conn->wake.expires_at(Clock::time_point::max());
      co_await conn->wake.async_wait(kTuple);
    }
    co_return true;
  }

  // The inbox has been filling since the upgrade, so the responder also gets frames from before
  // its step, beginning with the full request.
  asio::awaitable<void> answer(std::shared_ptr<Conn> conn, FakeAsrResponder responder) {
    for (;;) {
      if (!co_await wait_for(conn, [&] { return !conn->inbox.empty(); })) co_return;
      FakeAsrFrame frame = std::move(conn->inbox.front());
      conn->inbox.pop_front();
      for (FakeReply& reply : responder(frame)) {
        conn->ws.binary(true);
        auto [ec, n] = co_await conn->ws.async_write(asio::buffer(reply.bytes), kTuple);
        if (ec) co_return;
        // Runs after the write succeeded, on the service's thread, so slow work here delays the
        // other connections.
        if (reply.on_sent) reply.on_sent();
      }
    }
  }

  // Returning early means that the client left or a write failed. Running out of steps does not
  // end the connection, since read_loop still holds it.
  asio::awaitable<void> run_script(std::shared_ptr<Conn> conn) {
    for (const FakeAsrStep& s : conn->script) {
      switch (s.kind) {
        case FakeAsrStep::Kind::reject:
        case FakeAsrStep::Kind::hang_before_tls:
        case FakeAsrStep::Kind::hang_before_upgrade:
          break;  // only meaningful as the first step
        case FakeAsrStep::Kind::expect_request:
          if (!co_await wait_for(conn, [&] { return conn->requests >= 1; })) co_return;
          break;
        case FakeAsrStep::Kind::wait_audio:
          if (!co_await wait_for(conn, [&] { return conn->audio >= s.count; })) co_return;
          break;
        case FakeAsrStep::Kind::send_binary:
        case FakeAsrStep::Kind::send_text: {
          conn->ws.binary(s.kind == FakeAsrStep::Kind::send_binary);
          auto [ec, n] = co_await conn->ws.async_write(asio::buffer(s.bytes), kTuple);
          if (ec) co_return;
          break;
        }
        case FakeAsrStep::Kind::close: {
          websocket::close_reason frame;
          frame.code = s.close_code;
          frame.reason.assign(s.bytes.data(), s.bytes.size());
          (void)co_await conn->ws.async_close(frame, kTuple);
          co_return;
        }
        case FakeAsrStep::Kind::drop:
          close_socket(*conn);
          end_connection(conn->index, "dropped");
          co_return;
        case FakeAsrStep::Kind::stall:
          conn->stalled = true;
          co_return;
        case FakeAsrStep::Kind::ignore_close:
          // Holding the only read open without answering: the close frame is never echoed.
          conn->stalled = true;
          break;
        case FakeAsrStep::Kind::pause: {
          asio::steady_timer timer(io, s.duration);
          co_await timer.async_wait(kTuple);
          break;
        }
        case FakeAsrStep::Kind::answer_with:
          // Returns once the reader is done or a write fails, so steps placed after this one are
          // not played.
          co_await answer(conn, s.make_responder(conn->index));
          co_return;
      }
    }
  }
};

FakeAsrService::FakeAsrService(const TestCertificateAuthority& authority)
    : impl_(std::make_unique<Impl>()) {
  port_ = listen_on_loopback(authority, {"localhost"}, {"127.0.0.1"}, impl_->tls, impl_->acceptor);
  // Queued before the thread starts, because run() returns at once when io has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeAsrService::~FakeAsrService() {
  // stop makes run return with coroutines still suspended. The join must come before impl_ is
  // destroyed, as the thread works on it.
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeAsrService::host() const { return "localhost:" + std::to_string(port_); }

// Applies to connections enrolled from now on, and the numbering does not restart: after two
// connections the next one takes scripts[2].
void FakeAsrService::set_scripts(std::vector<FakeAsrScript> scripts) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts = std::move(scripts);
}

void FakeAsrService::set_default_script(FakeAsrScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->default_script = std::move(script);
}

void FakeAsrService::adopt(std::unique_ptr<UpgradedStream> upgrade) {
  // The shared_ptr makes the posted lambda copyable, which a captured unique_ptr would not.
  auto moved = std::make_shared<std::unique_ptr<UpgradedStream>>(std::move(upgrade));
  asio::post(impl_->io, [this, moved] { impl_->adopt(std::move(*moved)); });
}

std::size_t FakeAsrService::drop_connections(
    const std::function<bool(const FakeAsrConnection&)>& which) {
  std::promise<std::size_t> dropped;
  // Capturing by reference works because the caller blocks until the value is set. Called on the
  // service's own thread, for example from a responder, it would wait for itself.
  asio::post(impl_->io, [&] { dropped.set_value(impl_->drop_where(which)); });
  return dropped.get_future().get();
}

std::size_t FakeAsrService::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

FakeAsrConnection FakeAsrService::connection(std::size_t index) const {
  std::lock_guard lock(impl_->mutex);
  // A copy that does not follow later changes. An index with no connection throws
  // std::out_of_range.
  return impl_->connections.at(index);
}

std::vector<std::string> FakeAsrService::violations() const { return impl_->violations_so_far(); }

bool FakeAsrService::wait_until(
    const std::function<bool(const std::vector<FakeAsrConnection>&)>& done,
    std::chrono::milliseconds limit) const {
  return impl_->wait_until(done, limit);
}

}  // namespace kestrel::testing
