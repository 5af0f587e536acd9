// The TLS WebSocket transport against the fake service: verification, headers, time limits and
// the ways a connection can end.
#include "commands/ast/ast2_transport.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <future>

#include "ast/trusted_authority.h"
#include "commands/ast/ast2_outbound_queue.h"
#include "commands/ast/ast2_supervisor.h"
#include "commands/ast/ast2_wire.h"
#include "fakes/fake_ast_service.h"
#include "lib/deployment.h"
#include "lib/runtime.h"
#include "logging/console.h"

namespace kestrel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeAstService;
namespace fake = testing::fake;

bool eventually_true(const std::function<bool()>& done) {
  for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

// Runs `body` on a fresh strand of the runtime and waits for its result.
template <class T>
T run_on_strand(std::function<asio::awaitable<T>(std::shared_ptr<Ast2Transport>)> body,
                std::shared_ptr<Ast2Transport>* keep = nullptr) {
  auto strand = asio::make_strand(runtime::io());
  auto transport = std::make_shared<Ast2Transport>(strand);
  if (keep) *keep = transport;
  std::promise<T> done;
  auto future = done.get_future();
  asio::co_spawn(strand, body(transport), [&done](std::exception_ptr e, T value) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(value));
    }
  });
  return future.get();
}

Ast2Timing quick_timing() {
  Ast2Timing t;
  t.connect_limit = 2s;
  t.handshake_limit = 300ms;
  t.ready_limit = 300ms;
  return t;
}

std::vector<Ast2UpgradeHeader> headers() {
  return {{"X-Api-Key", "test-key"},
          {"X-Api-Resource-Id", "volc.service_type.10053"},
          {"X-Api-Connect-Id", "connect-1"}};
}

Ast2Endpoint endpoint_of(const std::string& url) {
  auto endpoint = parse_ast2_endpoint(url);
  EXPECT_TRUE(endpoint.ok()) << endpoint.error();
  return *endpoint;
}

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

// What happened on the client side of one connection.
struct Outcome {
  std::optional<Ast2OpenFailure> open_failure;
  std::vector<Ast2ReadItem> reads;
};

// Opens, sends StartSession and reads until something other than a binary message arrives.
Outcome open_start_and_read(const std::string& url, std::size_t max_reads = 8) {
  return run_on_strand<Outcome>([url, max_reads](auto transport) -> asio::awaitable<Outcome> {
    Outcome out;
    // Arguments are named locals: GCC 12 mishandles temporaries inside a co_await expression.
    const Ast2Endpoint endpoint = endpoint_of(url);
    const auto upgrade_headers = headers();
    const Ast2Timing timing = quick_timing();
    out.open_failure = co_await transport->open(endpoint, upgrade_headers, timing);
    if (out.open_failure) co_return out;
    const std::string start = start_request();
    (void)co_await transport->send(start);
    for (std::size_t i = 0; i < max_reads; ++i) {
      out.reads.push_back(co_await transport->read());
      if (out.reads.back().kind != Ast2ReadItem::Kind::binary &&
          out.reads.back().kind != Ast2ReadItem::Kind::ignored) {
        break;
      }
    }
    co_return out;
  });
}

TEST(Ast2Transport, UpgradeCarriesTheHeadersOverVerifiedTls) {
  FakeAstService service(testing::trusted_authority());
  service.set_scripts({{fake::expect_start(), fake::started(), fake::close()}});
  auto outcome = open_start_and_read(service.url("/api/v4/ast/v2/translate?x=1"));
  ASSERT_FALSE(outcome.open_failure) << outcome.open_failure->text;
  ASSERT_EQ(outcome.reads.size(), 2u);
  EXPECT_EQ(outcome.reads[0].kind, Ast2ReadItem::Kind::binary);
  auto response = decode_translate_response(outcome.reads[0].payload);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->event(), 150);
  EXPECT_EQ(outcome.reads[1].kind, Ast2ReadItem::Kind::closed);

  auto connection = service.connection(0);
  EXPECT_EQ(connection.server_name, "localhost");
  EXPECT_EQ(connection.target, "/api/v4/ast/v2/translate?x=1");
  EXPECT_EQ(connection.headers["X-Api-Key"], "test-key");
  EXPECT_EQ(connection.headers["X-Api-Resource-Id"], "volc.service_type.10053");
  EXPECT_EQ(connection.headers["X-Api-Connect-Id"], "connect-1");
  EXPECT_EQ(connection.headers["Host"], "localhost:" + std::to_string(service.port()));
  ASSERT_EQ(connection.requests.size(), 1u);
  EXPECT_EQ(connection.requests[0].request.event(), 100);
  EXPECT_TRUE(service.violations().empty());
}

TEST(Ast2Transport, AnAddressIsVerifiedWithoutServerName) {
  FakeAstService service(testing::trusted_authority());
  service.set_scripts({{fake::expect_start(), fake::close()}});
  auto outcome = open_start_and_read("wss://127.0.0.1:" + std::to_string(service.port()) +
                                     "/api/v4/ast/v2/translate");
  ASSERT_FALSE(outcome.open_failure) << outcome.open_failure->text;
  EXPECT_EQ(service.connection(0).server_name, "");
}

TEST(Ast2Transport, RefusesCertificatesItCannotTrust) {
  testing::TestCertificateAuthority stranger("untrusted authority");
  struct Case {
    const char* what;
    std::unique_ptr<FakeAstService> service;
  };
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
    EXPECT_NE(outcome.open_failure->text.find("certificate verify failed"), std::string::npos)
        << c.what << ": " << outcome.open_failure->text;
    auto connection = c.service->connection(0);
    EXPECT_FALSE(connection.upgraded) << c.what;
    EXPECT_TRUE(connection.headers.empty()) << c.what << ": the key went out";
  }
}

TEST(Ast2Transport, RefusedUpgradeReportsItsStatus) {
  FakeAstService service(testing::trusted_authority());
  service.set_scripts({{fake::reject(401)}, {fake::reject(503)}});
  for (unsigned status : {401u, 503u}) {
    auto outcome = open_start_and_read(service.url());
    ASSERT_TRUE(outcome.open_failure);
    EXPECT_EQ(outcome.open_failure->http_status, status);
    EXPECT_NE(outcome.open_failure->text.find("HTTP " + std::to_string(status)), std::string::npos)
        << outcome.open_failure->text;
  }
}

TEST(Ast2Transport, HandshakesHaveTimeLimits) {
  FakeAstService service(testing::trusted_authority());
  service.set_scripts({{fake::hang_before_tls()}, {fake::hang_before_upgrade()}});
  for (const char* step : {"TLS handshake", "WebSocket upgrade"}) {
    auto started = std::chrono::steady_clock::now();
    auto outcome = open_start_and_read(service.url());
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(outcome.open_failure) << step;
    EXPECT_NE(outcome.open_failure->text.find(step), std::string::npos)
        << outcome.open_failure->text;
    EXPECT_NE(outcome.open_failure->text.find("timed out after 300 ms"), std::string::npos)
        << outcome.open_failure->text;
    EXPECT_LT(took, 3s) << step;
  }
}

TEST(Ast2Transport, ConnectFailureNamesTheStep) {
  // A port that nothing listens on: bind one, note it, close it.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  auto outcome = open_start_and_read("wss://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(outcome.open_failure);
  EXPECT_NE(outcome.open_failure->text.find("connecting to 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << outcome.open_failure->text;
}

TEST(Ast2Transport, WaysAConnectionEnds) {
  struct Case {
    const char* what;
    testing::FakeScript script;
    std::vector<Ast2ReadItem::Kind> reads;
  };
  using K = Ast2ReadItem::Kind;
  Case cases[] = {
      {"text and ping are not messages",
       {fake::expect_start(), fake::text("hello"), fake::ping(), fake::started(), fake::close()},
       {K::ignored, K::binary, K::closed}},
      {"close frame", {fake::expect_start(), fake::close()}, {K::closed}},
      {"dropped connection", {fake::expect_start(), fake::drop()}, {K::ended}},
      {"reset connection", {fake::expect_start(), fake::reset()}, {K::failed}},
  };
  for (auto& c : cases) {
    FakeAstService service(testing::trusted_authority());
    service.set_scripts({c.script});
    auto outcome = open_start_and_read(service.url());
    ASSERT_FALSE(outcome.open_failure) << c.what;
    std::vector<K> kinds;
    for (auto& r : outcome.reads) kinds.push_back(r.kind);
    EXPECT_EQ(kinds, c.reads) << c.what << ", last: " << outcome.reads.back().payload;
  }
}

TEST(Ast2Transport, DeadlineAndCloseReleaseAPendingRead) {
  FakeAstService service(testing::trusted_authority());
  service.set_scripts({{fake::expect_start()}, {fake::expect_start()}});

  auto started = std::chrono::steady_clock::now();
  auto timed_out = run_on_strand<Ast2ReadItem>([&](auto t) -> asio::awaitable<Ast2ReadItem> {
    const Ast2Endpoint endpoint = endpoint_of(service.url());
    const auto upgrade_headers = headers();
    const Ast2Timing timing = quick_timing();
    if (auto failure = co_await t->open(endpoint, upgrade_headers, timing)) {
      co_return Ast2ReadItem{Ast2ReadItem::Kind::failed, failure->text};
    }
    t->start_deadline(200ms, "waiting for the session to start");
    co_return co_await t->read();
  });
  EXPECT_EQ(timed_out.kind, Ast2ReadItem::Kind::failed);
  EXPECT_EQ(timed_out.payload, "waiting for the session to start timed out after 200 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  std::shared_ptr<Ast2Transport> keep;
  std::promise<void> opened;
  auto opened_future = opened.get_future();
  auto closed = std::async(std::launch::async, [&] {
    return run_on_strand<Ast2ReadItem>(
        [&](auto t) -> asio::awaitable<Ast2ReadItem> {
          const Ast2Endpoint endpoint = endpoint_of(service.url());
          const auto upgrade_headers = headers();
          const Ast2Timing timing = quick_timing();
          auto failure = co_await t->open(endpoint, upgrade_headers, timing);
          opened.set_value();
          if (failure) co_return Ast2ReadItem{Ast2ReadItem::Kind::failed, failure->text};
          co_return co_await t->read();
        },
        &keep);
  });
  opened_future.wait();
  std::this_thread::sleep_for(50ms);
  started = std::chrono::steady_clock::now();
  keep->close();
  ASSERT_EQ(closed.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(closed.get().kind, Ast2ReadItem::Kind::failed);
  EXPECT_TRUE(keep->closed());
  EXPECT_TRUE(service.wait_until([](const auto& c) { return c.size() == 2 && c[1].ended; }, 2s));
}

// A send that fails ends the transport at once, so that the session reconnects instead of its
// audio going nowhere until the next renewal.
TEST(Ast2Transport, AFailedSendEndsTheTransportAndItsQueue) {
  FakeAstService service(testing::trusted_authority());
  service.set_scripts({{fake::expect_start(), fake::started(), fake::reset()}});
  std::shared_ptr<Ast2Transport> transport;
  auto opened = run_on_strand<bool>(
      [&](auto t) -> asio::awaitable<bool> {
        const Ast2Endpoint endpoint = endpoint_of(service.url());
        const auto upgrade_headers = headers();
        const Ast2Timing timing = quick_timing();
        if (co_await t->open(endpoint, upgrade_headers, timing)) co_return false;
        const std::string start = start_request();
        Status sent = co_await t->send(start);
        co_return sent.ok();
      },
      &transport);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(service.wait_until([](const auto& c) { return c.size() == 1 && c[0].ended; }));

  auto queue = std::make_shared<Ast2OutboundQueue>(transport->strand());
  ::testing::internal::CaptureStderr();  // the writer's error line
  asio::co_spawn(transport->strand(), ast2_writer_task(queue, transport, "uplink", "session-1"),
                 asio::detached);
  for (int i = 0; i < 20 && queue->push(std::string(4096, 'a')); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(eventually_true([&] { return queue->is_closed() && transport->closed(); }));
  (void)wait_console_written(std::chrono::seconds(5));
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("stage=write error=sending failed"), std::string::npos) << line;
  EXPECT_FALSE(queue->push("refused"));
}

TEST(Ast2Endpoint, ParsesOnlySecureUrls) {
  struct Case {
    std::string url;
    std::string host, port, target, host_header;  // empty host: refused
  };
  const Case cases[] = {
      {"wss://openspeech.bytedance.com/api/v4/ast/v2/translate", "openspeech.bytedance.com", "443",
       "/api/v4/ast/v2/translate", "openspeech.bytedance.com"},
      {"WSS://h:8443", "h", "8443", "/", "h:8443"},
      {"wss://h?q=1", "h", "443", "/?q=1", "h"},
      {"wss://[::1]:9000/p", "::1", "9000", "/p", "[::1]:9000"},
      {"ws://h/p", "", "", "", ""},
      {"https://h/p", "", "", "", ""},
      {"wss://user:pw@h/p", "", "", "", ""},
      {"wss://h:0/p", "", "", "", ""},
      {"wss://h:70000/p", "", "", "", ""},
      {"wss://h:/p", "", "", "", ""},
      {"wss:///p", "", "", "", ""},
      {"wss://h/p q", "", "", "", ""},
      {"wss://h/p\r\nX: y", "", "", "", ""},
      {"wss://h/p#frag", "", "", "", ""},
      {"h/p", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_ast2_endpoint(c.url);
    if (c.host.empty()) {
      ASSERT_FALSE(endpoint.ok()) << c.url;
      EXPECT_EQ(endpoint.error().rfind("AST2_WS_REQUEST_FAILED|", 0), 0u) << endpoint.error();
      continue;
    }
    ASSERT_TRUE(endpoint.ok()) << c.url << ": " << endpoint.error();
    EXPECT_EQ(endpoint->host, c.host) << c.url;
    EXPECT_EQ(endpoint->port, c.port) << c.url;
    EXPECT_EQ(endpoint->target, c.target) << c.url;
    EXPECT_EQ(endpoint->host_header, c.host_header) << c.url;
  }
}

TEST(Ast2Endpoint, HeaderValuesWithControlCharactersAreRefused) {
  for (const std::string& bad :
       std::vector<std::string>{"key\nX-Evil: 1", "key\r", std::string("k\0y", 3), "k\x7f"}) {
    auto checked = check_ast2_header_value(bad);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), "AST2_WS_HEADER_FAILED|failed to parse header value");
  }
  EXPECT_TRUE(check_ast2_header_value("key\twith tab and 中文").ok());
}

TEST(Ast2Endpoint, DefaultUrlIsOnTheDeploymentsSpeechHost) {
  DoubaoAst2StartConfig c;
  EXPECT_EQ(ast2_endpoint_url(c), "wss://" + deployment().speech_host + "/api/v4/ast/v2/translate");
  c.endpoint = "  ";
  EXPECT_EQ(ast2_endpoint_url(c), "wss://" + deployment().speech_host + "/api/v4/ast/v2/translate");
  c.endpoint = " wss://other/x ";
  EXPECT_EQ(ast2_endpoint_url(c), "wss://other/x");
}

}  // namespace
}  // namespace kestrel
