// The shared secure WebSocket connection against the fake speech-translation service:
// verification, headers, time limits, the ways a connection ends and how it is let go.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <future>

#include <openssl/ssl.h>
#include <unistd.h>

#include "ast/trusted_authority.h"
#include "commands/ast/ast2_endpoint.h"
#include "commands/ast/ast2_outbound_queue.h"
#include "commands/ast/ast2_supervisor.h"
#include "commands/ast/ast2_wire.h"
#include "fakes/fake_ast_service.h"
#include "lib/deployment.h"
#include "lib/runtime.h"
#include "logging/console.h"
#include "net/closing_handshake.h"
#include "net/secure_websocket.h"
#include "net/tls_client_context.h"

namespace kestrel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeAstService;
namespace fake = testing::fake;

// Drives the client's WebSocket transport against a scripted service and checks what both sides
// saw. A test first gives the fake its scripts, one for each connection in order; run_on_strand
// then runs a coroutine on the runtime's threads that connects, sends and reads, while the test
// thread blocks for the result. Assertions are made back on the test thread, on the returned
// outcome and on the fake's record of the connection. Tests that act on a live transport from
// outside get a shared pointer to it through the keep argument.
bool eventually_true(const std::function<bool()>& done) {
  // 400 rounds of 5 ms give about two seconds; the last call settles the answer if the condition
  // turned true during the final sleep.
  for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

// Runs `body` on a fresh strand of the runtime and waits for its result.
template <class T>
T run_on_strand(std::function<asio::awaitable<T>(std::shared_ptr<SecureWebSocket>)> body,
                std::shared_ptr<SecureWebSocket>* keep = nullptr) {
  auto strand = asio::make_strand(runtime::io());
  auto transport = std::make_shared<SecureWebSocket>(strand);
  // Handed out before the coroutine starts, so that another thread can close the transport while
  // the body is still running.
  if (keep) *keep = transport;
  std::promise<T> done;
  auto future = done.get_future();
  // The coroutine's captures live in the closure held by body, and this handler refers to the
  // local promise, so the function must not return before the handler has run. T has to be default
  // constructible, because Asio passes an empty value along with an exception.
  asio::co_spawn(strand, body(transport), [&done](std::exception_ptr e, T value) {
    if (e) {
      // Carries the exception to the waiting thread, where get() throws it inside the test instead
      // of on a runtime worker.
      done.set_exception(e);
    } else {
      done.set_value(std::move(value));
    }
  });
  return future.get();
}

// The second value is the handshake limit that HandshakesHaveTimeLimits runs into and finds in the
// error text as 300 ms.
WebSocketLimits quick_limits() { return WebSocketLimits{2s, 300ms}; }

std::vector<UpgradeHeader> headers() {
  return {{"X-Api-Key", "test-key"},
          {"X-Api-Resource-Id", "volc.service_type.10053"},
          {"X-Api-Connect-Id", "connect-1"}};
}

// Uses the same resource and connect identifiers as headers(), so the upgrade and the first
// message agree. The result of encoding is dereferenced unchecked, which relies on this fixed
// configuration being encodable.
std::string start_request() {
  DoubaoAst2StartConfig c;
  c.route = "uplink";
  c.sourceLanguage = "zh";
  c.targetLanguage = "en";
  c.playbackDeviceId = "out";
  c.inputDeviceId = "mic";
  return *encode_ast2_request(build_ast2_request(c, "volc.service_type.10053", "connect-1",
                                                 "provider-1", ast2_event::kStartSession, {}, 0));
}

// Connects to `url` and sends StartSession; false when either failed.
asio::awaitable<bool> connect_and_start(std::shared_ptr<SecureWebSocket> t, std::string url) {
  const auto upgrade_headers = headers();
  const WebSocketLimits limits = quick_limits();
  // connect yields an optional failure, so a value here means that the connection did not open.
  if (co_await t->connect(url, upgrade_headers, limits)) co_return false;
  const std::string start = start_request();
  Status sent = co_await t->send(start);
  co_return sent.ok();
}

// What happened on the client side of one connection.
struct Outcome {
  // Empty once the connection is open; when it is set, reads stays empty because nothing was sent
  // or read.
  std::optional<WebSocketConnectFailure> open_failure;
  std::vector<WebSocketMessage> reads;
};

// Opens, sends StartSession and reads until something other than a binary message arrives.
Outcome open_start_and_read(const std::string& url, std::size_t max_reads = 8) {
  return run_on_strand<Outcome>([url, max_reads](auto transport) -> asio::awaitable<Outcome> {
    Outcome out;
    // Arguments are named locals: GCC 12 mishandles temporaries inside a co_await expression.
    const auto upgrade_headers = headers();
    const WebSocketLimits limits = quick_limits();
    out.open_failure = co_await transport->connect(url, upgrade_headers, limits);
    if (out.open_failure) co_return out;
    const std::string start = start_request();
    (void)co_await transport->send(start);
    // Bounds the loop against a service that goes on sending; with the default, the ninth message
    // would stay unread.
    for (std::size_t i = 0; i < max_reads; ++i) {
      out.reads.push_back(co_await transport->read());
      // Text is read past just as binary is, so the loop ends on closed, ended or failed, and that
      // message is kept as the last entry.
      if (out.reads.back().kind != WebSocketMessage::Kind::binary &&
          out.reads.back().kind != WebSocketMessage::Kind::text) {
        break;
      }
    }
    co_return out;
  });
}

TEST(SecureWebSocket, UpgradeCarriesTheHeadersOverVerifiedTls) {
  FakeAstService service(testing::trusted_authority());
  service.set_scripts({{fake::expect_start(), fake::started(), fake::close()}});
  auto outcome = open_start_and_read(service.url("/api/v4/ast/v2/translate?x=1"));
  ASSERT_FALSE(outcome.open_failure) << outcome.open_failure->text;
  // One answer and one close: the reader must stop at the close and not read again.
  ASSERT_EQ(outcome.reads.size(), 2u);
  EXPECT_EQ(outcome.reads[0].kind, WebSocketMessage::Kind::binary);
  auto response = decode_translate_response(outcome.reads[0].payload);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->event(), 150);
  EXPECT_EQ(outcome.reads[1].kind, WebSocketMessage::Kind::closed);

  auto connection = service.connection(0);
  EXPECT_EQ(connection.server_name, "localhost");
  // The query has to arrive with the path, unchanged.
  EXPECT_EQ(connection.target, "/api/v4/ast/v2/translate?x=1");
  EXPECT_EQ(connection.headers["X-Api-Key"], "test-key");
  EXPECT_EQ(connection.headers["X-Api-Resource-Id"], "volc.service_type.10053");
  EXPECT_EQ(connection.headers["X-Api-Connect-Id"], "connect-1");
  // The port belongs in the Host header because it is not the default one for wss.
  EXPECT_EQ(connection.headers["Host"], "localhost:" + std::to_string(service.port()));
  ASSERT_EQ(connection.requests.size(), 1u);
  EXPECT_EQ(connection.requests[0].request.event(), 100);
  EXPECT_TRUE(service.violations().empty());
}

// TLS server name indication carries host names, not literal addresses, so the fake must see an
// empty name while the handshake still succeeds.
TEST(SecureWebSocket, AnAddressIsVerifiedWithoutServerName) {
  FakeAstService service(testing::trusted_authority());
  service.set_scripts({{fake::expect_start(), fake::close()}});
  auto outcome = open_start_and_read("wss://127.0.0.1:" + std::to_string(service.port()) +
                                     "/api/v4/ast/v2/translate");
  ASSERT_FALSE(outcome.open_failure) << outcome.open_failure->text;
  EXPECT_EQ(service.connection(0).server_name, "");
}

TEST(SecureWebSocket, RefusesCertificatesItCannotTrust) {
  testing::TestCertificateAuthority stranger("untrusted authority");
  struct Case {
    const char* what;
    std::unique_ptr<FakeAstService> service;
  };
  // The two causes are kept apart: a certificate from an authority the client does not know, and
  // one from the known authority made out for other.example while the client asks for another
  // host.
  Case cases[] = {
      {"unknown authority", std::make_unique<FakeAstService>(stranger)},
      {"trusted authority, other host name",
       std::make_unique<FakeAstService>(testing::trusted_authority(),
                                        std::vector<std::string>{"other.example"},
                                        std::vector<std::string>{})},
  };
  for (auto& c : cases) {
    auto outcome = open_start_and_read(c.service->url());
    ASSERT_TRUE(outcome.open_failure) << c.what;
    EXPECT_NE(outcome.open_failure->text.find("TLS handshake"), std::string::npos)
        << c.what << ": " << outcome.open_failure->text;
    // This is OpenSSL's own wording, and it tells a rejected certificate from a handshake that
    // failed for some other reason.
    EXPECT_NE(outcome.open_failure->text.find("certificate verify failed"), std::string::npos)
        << c.what << ": " << outcome.open_failure->text;
    auto connection = c.service->connection(0);
    // Verification has to finish before the upgrade request is written, since that request carries
    // the key. No upgrade and no recorded headers show that it stopped in time.
    EXPECT_FALSE(connection.upgraded) << c.what;
    EXPECT_TRUE(connection.headers.empty()) << c.what << ": the key went out";
  }
}

TEST(SecureWebSocket, RefusedUpgradeReportsItsStatusAndReason) {
  struct Case {
    unsigned status;
    std::string reason;
    std::string text;
  };
  // An empty reason is replaced by the standard phrase for the status. A lone 0xFC is one invalid
  // byte and becomes one U+FFFD; the complete three-byte characters pass unchanged; the cut one at
  // the end, E6 8B, becomes two marks, one for each byte left over.
  const Case cases[] = {
      {401, "", "HTTP 401 Unauthorized"},
      {503, "", "HTTP 503 Service Unavailable"},
      // Reason phrases are the service's own bytes; what is no UTF-8 becomes U+FFFD.
      {403, "Zugriff f\xFCr Schl\xFCssel", "HTTP 403 Zugriff f\uFFFDr Schl\uFFFDssel"},
      {403, "\xE6\x8B\x92\xE7\xBB\x9D", "HTTP 403 \xE6\x8B\x92\xE7\xBB\x9D"},
      {429, "cut \xE6\x8B", "HTTP 429 cut \uFFFD\uFFFD"},
  };
  FakeAstService service(testing::trusted_authority());
  std::vector<testing::FakeScript> scripts;
  // Connections take the scripts in order, so the loop below must connect once per case, in the
  // same order as the table.
  for (const auto& c : cases) scripts.push_back({fake::reject(int(c.status), c.reason)});
  service.set_scripts(scripts);
  for (const auto& c : cases) {
    auto outcome = open_start_and_read(service.url());
    ASSERT_TRUE(outcome.open_failure);
    EXPECT_EQ(outcome.open_failure->http_status, c.status);
    EXPECT_EQ(outcome.open_failure->text,
              "the service refused the WebSocket upgrade with " + c.text);
  }
}

TEST(SecureWebSocket, HandshakesHaveTimeLimits) {
  FakeAstService service(testing::trusted_authority());
  service.set_scripts({{fake::hang_before_tls()}, {fake::hang_before_upgrade()}});
  // The order follows the scripts: the first connection stalls before TLS, the second has finished
  // TLS and stalls before the upgrade. The error must name the step that was running when time ran
  // out.
  for (const char* step : {"TLS handshake", "WebSocket upgrade"}) {
    auto started = std::chrono::steady_clock::now();
    auto outcome = open_start_and_read(service.url());
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(outcome.open_failure) << step;
    EXPECT_NE(outcome.open_failure->text.find(step), std::string::npos)
        << outcome.open_failure->text;
    EXPECT_NE(outcome.open_failure->text.find("timed out after 300 ms"), std::string::npos)
        << outcome.open_failure->text;
    // Far looser than the 300 ms limit, so a busy machine does not fail the test, yet it still
    // shows that the wait ended.
    EXPECT_LT(took, 3s) << step;
  }
}

TEST(SecureWebSocket, ConnectFailureNamesTheStep) {
  // A port that nothing listens on: bind one, note it, close it.
  asio::io_context io;
  // Port 0 lets the system choose a free port. The context is never run, as opening and closing an
  // acceptor are synchronous.
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  auto outcome = open_start_and_read("wss://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(outcome.open_failure);
  EXPECT_NE(outcome.open_failure->text.find("connecting to 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << outcome.open_failure->text;
}

// Set by a program that is about to end: its last code then checks that TLS still works.
std::atomic<bool> check_tls_at_the_very_end{false};

// Runs after every exit handler, as the last code of an ending program.
__attribute__((destructor)) void tls_still_works_at_the_very_end() {
  // This destructor is part of the whole test program, so it has to do nothing unless the exiting
  // child has set the flag.
  if (!check_tls_at_the_very_end) return;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  // A null context means that OpenSSL has already torn down its state, which its own exit handler
  // normally does. exit() is already under way here, so _exit is what can still change the status;
  // 3 instead of 0 fails the expectation in the parent.
  if (!context) _exit(3);
  SSL_CTX_free(context);
}

// The runtime's workers are never stopped: a connection closing on one of them while the program
// exits must still find OpenSSL's locks and tables in place.
TEST(SecureWebSocket, TlsStaysUsableWhileTheProgramExits) {
  // The threadsafe style starts the program anew for the child. A plain fork would copy the
  // calling thread without the runtime's workers, and a lock one of them held would stay locked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The order matters: creating the client context first brings OpenSSL up the way the program
  // does, then the flag arms the destructor, and exit(0) runs the exit handlers before it.
  EXPECT_EXIT(
      {
        (void)tls_client_context();
        check_tls_at_the_very_end = true;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SecureWebSocket, WaysAConnectionEnds) {
  struct Case {
    const char* what;
    testing::FakeScript script;
    std::vector<WebSocketMessage::Kind> reads;
  };
  using K = WebSocketMessage::Kind;
  // Three endings have to stay distinct: a close frame reads as closed, a stream that stops
  // without one as ended, and a reset as failed. In the first case the text comes back as a kind
  // of its own, while the ping leaves no entry between text and binary.
  Case cases[] = {
      {"text and ping are not messages",
       {fake::expect_start(), fake::text("hello"), fake::ping(), fake::started(), fake::close()},
       {K::text, K::binary, K::closed}},
      {"close frame", {fake::expect_start(), fake::close()}, {K::closed}},
      {"dropped connection", {fake::expect_start(), fake::drop()}, {K::ended}},
      {"reset connection", {fake::expect_start(), fake::reset()}, {K::failed}},
  };
  for (auto& c : cases) {
    // A fresh service for each case keeps one ending from affecting the next connection.
    FakeAstService service(testing::trusted_authority());
    service.set_scripts({c.script});
    auto outcome = open_start_and_read(service.url());
    ASSERT_FALSE(outcome.open_failure) << c.what;
    std::vector<K> kinds;
    for (auto& r : outcome.reads) kinds.push_back(r.kind);
    EXPECT_EQ(kinds, c.reads) << c.what << ", last: " << outcome.reads.back().payload;
  }
}

TEST(SecureWebSocket, DeadlineAndCloseReleaseAPendingRead) {
  FakeAstService service(testing::trusted_authority());
  // Both scripts wait for a StartSession that this test never sends, so the service stays silent
  // and the reads remain pending until the client side ends them.
  service.set_scripts({{fake::expect_start()}, {fake::expect_start()}});

  auto started = std::chrono::steady_clock::now();
  auto timed_out =
      run_on_strand<WebSocketMessage>([&](auto t) -> asio::awaitable<WebSocketMessage> {
        const std::string url = service.url();
        const auto upgrade_headers = headers();
        const WebSocketLimits limits = quick_limits();
        if (auto failure = co_await t->connect(url, upgrade_headers, limits)) {
          co_return WebSocketMessage{WebSocketMessage::Kind::failed, failure->text};
        }
        // Started after the connection is open, so connecting does not use up the 200 ms. The
        // label given here is the beginning of the failure text checked below.
        t->start_deadline(200ms, "waiting for the session to start");
        co_return co_await t->read();
      });
  EXPECT_EQ(timed_out.kind, WebSocketMessage::Kind::failed);
  EXPECT_EQ(timed_out.payload, "waiting for the session to start timed out after 200 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  std::shared_ptr<SecureWebSocket> keep;
  std::promise<void> opened;
  auto opened_future = opened.get_future();
  // run_on_strand blocks its caller until the read ends, so it needs a thread of its own while the
  // test thread does the closing.
  auto closed = std::async(std::launch::async, [&] {
    return run_on_strand<WebSocketMessage>(
        [&](auto t) -> asio::awaitable<WebSocketMessage> {
          const std::string url = service.url();
          const auto upgrade_headers = headers();
          const WebSocketLimits limits = quick_limits();
          auto failure = co_await t->connect(url, upgrade_headers, limits);
          // Set before the failure is looked at; otherwise a failed connect would leave the test
          // thread waiting for good. It also makes keep readable over there, as that was written
          // before the coroutine started.
          opened.set_value();
          if (failure) co_return WebSocketMessage{WebSocketMessage::Kind::failed, failure->text};
          co_return co_await t->read();
        },
        &keep);
  });
  opened_future.wait();
  // Gives the coroutine time to reach its read, so that close() meets a pending one.
  std::this_thread::sleep_for(50ms);
  started = std::chrono::steady_clock::now();
  keep->close();
  ASSERT_EQ(closed.wait_for(2s), std::future_status::ready);
  // A close from our own side reads as failed; closed is kept for a close frame from the service.
  EXPECT_EQ(closed.get().kind, WebSocketMessage::Kind::failed);
  EXPECT_TRUE(keep->closed());
  // The fake must see the end too, which shows that the socket went and not just the local state.
  EXPECT_TRUE(service.wait_until([](const auto& c) { return c.size() == 2 && c[1].ended; }, 2s));
}

// Nothing is opened for a URL or a header value that is refused, and the refusal never quotes
// either: the URL's query and the key may be secrets.
TEST(SecureWebSocket, RefusedInputOpensNothing) {
  FakeAstService service(testing::trusted_authority());
  const std::string port = std::to_string(service.port());
  struct Case {
    std::string url;
    std::vector<UpgradeHeader> headers;
    WebSocketConnectFailure::Step step;
    std::string text;
  };
  using Step = WebSocketConnectFailure::Step;
  // A line break could start a header of its own, and NUL and DEL are control characters. The
  // explicit length 7 keeps the bytes after the NUL, where a plain literal would be cut to "sec".
  // The failure texts are compared whole, so quoting the URL or the value in them would fail the
  // test.
  const Case cases[] = {
      {"ws://localhost:" + port + "/?token=secret", headers(), Step::url,
       "only wss:// URLs are allowed; ws:// would send the key in the clear"},
      {service.url(),
       {{"X-Api-Key", "secret\r\nX-Evil: 1"}},
       Step::header,
       "failed to parse header value"},
      {service.url(),
       {{"X-Api-Key", std::string("sec\0ret", 7)}},
       Step::header,
       "failed to parse header value"},
      {service.url(), {{"X-Api-Key", "secret\x7f"}}, Step::header, "failed to parse header value"},
  };
  for (const auto& c : cases) {
    auto failure = run_on_strand<std::optional<WebSocketConnectFailure>>(
        [&](auto t) -> asio::awaitable<std::optional<WebSocketConnectFailure>> {
          const WebSocketLimits limits = quick_limits();
          co_return co_await t->connect(c.url, c.headers, limits);
        });
    ASSERT_TRUE(failure) << c.url;
    EXPECT_EQ(failure->step, c.step) << c.url;
    EXPECT_EQ(failure->text, c.text);
  }
  // Checked after the whole table: the refusal has to come before any socket is opened, even
  // though three of the cases name a reachable service.
  EXPECT_EQ(service.connection_count(), 0u);
  // Tabs and text beyond ASCII are header text like any other.
  EXPECT_TRUE(is_safe_header_value("key\twith tab and 中文"));
}

// A connection that fails is let go at once, while its owner still holds it: a session retrying
// against a service that refuses must not pile up open sockets until some limit fires.
TEST(SecureWebSocket, AFailedConnectReleasesItsSocketAtOnce) {
  testing::TestCertificateAuthority stranger("untrusted authority");
  FakeAstService service(stranger);
  // Holding the transport rules out its destructor as the reason why the socket closes.
  std::shared_ptr<SecureWebSocket> keep;
  auto failure = run_on_strand<std::optional<WebSocketConnectFailure>>(
      [&](auto t) -> asio::awaitable<std::optional<WebSocketConnectFailure>> {
        const std::string url = service.url();
        const auto upgrade_headers = headers();
        // Limits of ten seconds cannot be what ends the connection within the 200 ms allowed
        // below.
        const WebSocketLimits limits{10s, 10s};
        co_return co_await t->connect(url, upgrade_headers, limits);
      },
      &keep);
  const auto failed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(failure);
  EXPECT_TRUE(keep->closed());
  ASSERT_TRUE(service.wait_until([](const auto& c) { return c.size() == 1 && c[0].ended; }, 2s));
  EXPECT_LT(service.connection(0).ended_at - failed_at, 200ms);
}

// The closing handshake: answered at once by a service that still reads, bounded by its limit
// against one that does not; the socket is closed either way.
TEST(SecureWebSocket, ClosingHandshakeIsBounded) {
  struct Case {
    const char* what;
    testing::FakeScript script;
    std::chrono::milliseconds at_most;
    std::string fake_end;
  };
  // The handshake is given one second. A service that answers must be done well before that,
  // within 250 ms; one that stops reading after its first message uses the second up, and 1500 ms
  // leaves room for delay. Its pause of 3 s outlasts both, so the service does not end the
  // connection itself.
  const Case cases[] = {
      {"service answers", {fake::expect_start()}, 250ms, "closed by the client"},
      {"service no longer reads",
       {fake::deaf_after(1), fake::expect_start(), fake::pause(3s)},
       1500ms,
       ""},
  };
  for (const auto& c : cases) {
    FakeAstService service(testing::trusted_authority());
    service.set_scripts({c.script});
    std::shared_ptr<SecureWebSocket> keep;
    std::chrono::steady_clock::duration took{};
    auto opened = run_on_strand<bool>(
        [&](auto t) -> asio::awaitable<bool> {
          if (!co_await connect_and_start(t, service.url())) co_return false;
          // Let the fake reach its step after StartSession.
          asio::steady_timer settle(t->strand(), 100ms);
          (void)co_await settle.async_wait(asio::as_tuple(asio::use_awaitable));
          // The clock starts after the settling pause, so connecting and waiting do not count
          // against the bound.
          const auto started = std::chrono::steady_clock::now();
          co_await close_with_handshake(*t, 1s);
          // Written on the strand before the result is delivered, so the test thread can read it
          // once run_on_strand has returned.
          took = std::chrono::steady_clock::now() - started;
          co_return true;
        },
        &keep);
    ASSERT_TRUE(opened) << c.what;
    EXPECT_TRUE(keep->closed()) << c.what;
    EXPECT_LT(took, c.at_most) << c.what;
    if (c.fake_end.empty()) continue;  // a deaf service notices nothing
    ASSERT_TRUE(service.wait_until([](const auto& conns) { return conns[0].ended; }, 2s)) << c.what;
    EXPECT_EQ(service.connection(0).end_reason, c.fake_end) << c.what;
  }
}

// A send that fails ends the transport at once, so that the session reconnects instead of its
// audio going nowhere until the next renewal.
TEST(SecureWebSocket, AFailedSendEndsTheTransportAndItsQueue) {
  FakeAstService service(testing::trusted_authority());
  service.set_scripts({{fake::expect_start(), fake::started(), fake::reset()}});
  std::shared_ptr<SecureWebSocket> transport;
  auto opened = run_on_strand<bool>(
      [&](auto t) -> asio::awaitable<bool> {
        co_return co_await connect_and_start(t, service.url());
      },
      &transport);
  ASSERT_TRUE(opened);
  // Waits for the reset before any writer exists, so that the sends below meet a connection that
  // is already gone.
  ASSERT_TRUE(service.wait_until([](const auto& c) { return c.size() == 1 && c[0].ended; }));

  auto queue = std::make_shared<Ast2OutboundQueue>(transport->strand());
  ::testing::internal::CaptureStderr();  // the writer's error line
  // The writer runs on the transport's own strand, as its queue does. It is detached, so its end
  // is seen through the queue and the transport and not through a result.
  asio::co_spawn(transport->strand(), ast2_writer_task(queue, transport, "uplink", "session-1"),
                 asio::detached);
  // Feeds the writer over about 200 ms, because the system may still accept a send before it
  // reports the broken connection. The loop stops early once the closed queue refuses a push.
  for (int i = 0; i < 20 && queue->push(std::string(4096, 'a')); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Both are required: an open queue would go on taking audio that nobody sends, and an open
  // transport would not tell its session to reconnect.
  EXPECT_TRUE(eventually_true([&] { return queue->is_closed() && transport->closed(); }));
  (void)wait_console_written(std::chrono::seconds(5));
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("stage=write error=sending failed"), std::string::npos) << line;
  // After the failure a push is refused and reports it, so a caller can tell that its data went
  // nowhere.
  EXPECT_FALSE(queue->push("refused"));
}

TEST(Ast2Endpoint, DefaultUrlIsOnTheDeploymentsSpeechHost) {
  DoubaoAst2StartConfig c;
  EXPECT_EQ(ast2_endpoint_url(c), "wss://" + deployment().speech_host + "/api/v4/ast/v2/translate");
  // An endpoint of blanks counts as unset and gives the deployment's default; a real one is used
  // with the blanks around it trimmed.
  c.endpoint = "  ";
  EXPECT_EQ(ast2_endpoint_url(c), "wss://" + deployment().speech_host + "/api/v4/ast/v2/translate");
  c.endpoint = " wss://other/x ";
  EXPECT_EQ(ast2_endpoint_url(c), "wss://other/x");
}

}  // namespace
}  // namespace kestrel
