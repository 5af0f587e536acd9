// The translation command against the local chat-completions stand-in over HTTPS: what goes on the
// wire, how each kind of answer becomes a result or an error text, both protocols, the time limits,
// and that the key shows up nowhere but in its header.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ark/ark_service_fixture.h"
#include "ark/fake_ark_service.h"
#include "ast/trusted_authority.h"
#include "commands/ark/ark_chat_request.h"
#include "commands/ark/ark_text.h"
#include "commands/ark/ark_translate_command.h"
#include "logging/console.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace kestrel {
namespace {

using testing::ArkServiceTest;
using testing::chat_reply;
using testing::FakeArkService;
using testing::kKey;
using testing::Outcome;
using testing::reply_with_bytes;
using testing::run_to_end;

// The full happy path, compared exactly on three sides: the result, the log lines in order, and
// the request as it arrived. The source text is given with stray spaces and a line end, and the
// reply with padding, so the test also fixes that both are tidied: the request carries "We can
// ship next week." and the answer has no outer whitespace.
TEST_F(ArkServiceTest, SendsOneRequestOverHttp2AndAnswersTheTranslation) {
  FakeArkService fake;
  fake.script(Json::array({chat_reply("  我们下周可以发货。\n")}));
  auto service = service_for(fake.endpoint());
  auto outcome = run(request_for(service, "  We can ship\n next week. "), service);

  EXPECT_EQ(outcome.text(), R"({"translatedText":"我们下周可以发货。"})");
  // translated_len counts characters, not bytes: the nine characters of the reply, full stop
  // included, take 27 bytes in UTF-8. The untrimmed reply would also give a larger number.
  EXPECT_EQ(outcome.lines,
            (std::vector<std::string>{
                "[ark-command] invoked route=downlink key=downlink:1000:2400:k1 "
                "origin=utterance_definite",
                "[ark-command] request_started key=downlink:1000:2400:k1",
                "[ark-command] completed key=downlink:1000:2400:k1 translated_len=9"}));

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.http_version, "2.0");
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/api/v3/chat/completions");
  EXPECT_EQ(sent.headers.value("authorization", ""), std::string("Bearer ") + kKey);
  EXPECT_EQ(sent.headers.value("content-type", ""), "application/json");
  // The body is compared as text, so the key order counts as well as the values. The prompt is
  // spliced in without JSON escaping, which means a quote, backslash or line end added to it would
  // break this comparison even though the request itself was correct.
  EXPECT_EQ(sent.body, "{\"messages\":[{\"content\":\"" + ark_translation_system_prompt("zh-CN") +
                           "\",\"role\":\"system\"},{\"content\":\"We can ship next week.\","
                           "\"role\":\"user\"}],\"model\":\"ep-test\",\"stream\":false,"
                           "\"temperature\":0}");
}

// With HTTP/2 not on offer, the same call has to succeed over 1.1 in a single request; a failed
// first attempt that reached the service would show up as a second entry.
TEST_F(ArkServiceTest, FallsBackToHttp1WhenTheServerOffersNothingElse) {
  FakeArkService fake(FakeArkService::Protocols::kHttp1Only);
  fake.script(Json::array({chat_reply("好")}));
  auto service = service_for(fake.endpoint());
  EXPECT_EQ(run(request_for(service), service).text(), R"({"translatedText":"好"})");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].http_version, "1.1");
}

// Each row scripts one reply and names the text the caller gets, whether result or error. Where
// the failure happens picks the prefix: a bad status, an unreadable body, text that is not JSON,
// and JSON without usable content each have their own.
TEST_F(ArkServiceTest, EveryKindOfAnswerBecomesItsResultOrErrorText) {
  struct Case {
    std::string name;
    Json reply;
    std::string expected;  // the result's JSON text or the error text; a trailing '*' is a prefix
  };
  auto status = [](int code, std::string body, std::string type = "application/json") {
    return Json{{"status", code}, {"headers", {{"content-type", type}}}, {"body", body}};
  };
  // The reply with its content in GBK: the four bytes are 中文, two per character. The matching row
  // expects UTF-8 in the result, so the charset in the content type has to be applied before the
  // JSON is read; that row also spells it in capitals.
  const std::string gbk_reply =
      std::string("{\"choices\":[{\"message\":{\"content\":\"") + "\xd6\xd0\xce\xc4" + "\"}}]}";
  // Some rows sit on an edge. Status 555 has no reason phrase, so the status part ends at the
  // number. Content given as a list of parts, or as spaces only, counts as missing. The two resets
  // differ only in timing: before the headers the request has failed, after them the body read
  // has.
  const std::vector<Case> cases = {
      {"401", status(401, R"({"error":{"code":"AuthenticationError"}})"),
       R"(ARK_HTTP_STATUS_FAILED|status=401 Unauthorized|body={"error":{"code":"AuthenticationError"}})"},
      {"429", status(429, "slow down", "text/plain"),
       "ARK_HTTP_STATUS_FAILED|status=429 Too Many Requests|body=slow down"},
      {"unknown status", status(555, "odd", "text/plain"),
       "ARK_HTTP_STATUS_FAILED|status=555|body=odd"},
      {"error body in gbk", reply_with_bytes(500, "text/plain; charset=gbk", "\xd6\xd0\xce\xc4"),
       "ARK_HTTP_STATUS_FAILED|status=500 Internal Server Error|body=中文"},
      {"reply in gbk", reply_with_bytes(200, "application/json; charset=GBK", gbk_reply),
       R"({"translatedText":"中文"})"},
      {"not json", status(200, "<html>busy</html>", "text/html"), "ARK_HTTP_JSON_PARSE_FAILED|*"},
      {"content as parts",
       status(200, R"({"choices":[{"message":{"content":[{"type":"text","text":"hi"}]}}]})"),
       "ARK_TRANSLATION_EMPTY|missing choices[0].message.content"},
      {"empty content", chat_reply("   "),
       "ARK_TRANSLATION_EMPTY|missing choices[0].message.content"},
      {"reset before answering", {{"action", "reset"}}, "ARK_HTTP_REQUEST_FAILED|*"},
      {"reset inside the body",
       {{"status", 200},
        {"headers", {{"content-type", "application/json"}}},
        {"body", std::string(4000, ' ') + "{}"},
        {"action", "reset_after_headers"}},
       "ARK_HTTP_BODY_READ_FAILED|*"},
  };
  FakeArkService fake;
  auto service = service_for(fake.endpoint());
  for (const auto& c : cases) {
    // One reply is queued for each run, so a row that sent a second request would no longer match
    // the total checked after the loop.
    fake.script(Json::array({c.reply}));
    auto outcome = run(request_for(service), service);
    // This has to stop the test when it fails, because back() on an empty vector below is
    // undefined.
    ASSERT_FALSE(outcome.lines.empty()) << c.name;
    const std::string text = outcome.text();
    // Rows ending in '*' carry a detail that the test does not pin down. The star is cut off
    // before comparing, so "ARK_HTTP_REQUEST_FAILED|*" accepts whatever follows the bar.
    if (c.expected.ends_with('*')) {
      EXPECT_TRUE(text.starts_with(c.expected.substr(0, c.expected.size() - 1)))
          << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.expected) << c.name;
    }
    if (!outcome.result) {
      // The failure is logged once, on one line, with the error text.
      EXPECT_EQ(outcome.lines.back(),
                "[ark-command] failed key=downlink:1000:2400:k1 error=" + text)
          << c.name;
    }
    for (const auto& line : outcome.lines) {
      EXPECT_EQ(line.find(kKey), std::string::npos) << c.name;
      EXPECT_EQ(line.find('\n'), std::string::npos) << c.name;
    }
    EXPECT_EQ(text.find(kKey), std::string::npos) << c.name;
  }
  // One request per row, failures and resets included: nothing is retried.
  EXPECT_EQ(fake.requests().size(), cases.size());
}

// The caller and the log get different forms of the same error. The caller's text keeps the line
// ends as received; in the log "\r\n" becomes two spaces, one for each character, and the final
// line end leaves nothing behind.
TEST_F(ArkServiceTest, ErrorBodyWithLineEndsIsLoggedOnOneLine) {
  FakeArkService fake;
  fake.script(Json::array({{{"status", 503}, {"body", "down\r\nfor maintenance\n"}}}));
  auto service = service_for(fake.endpoint());
  auto outcome = run(request_for(service), service);
  EXPECT_EQ(outcome.text(),
            "ARK_HTTP_STATUS_FAILED|status=503 Service Unavailable|body=down\r\nfor maintenance\n");
  EXPECT_EQ(outcome.lines.back(),
            "[ark-command] failed key=downlink:1000:2400:k1 error=ARK_HTTP_STATUS_FAILED|"
            "status=503 Service Unavailable|body=down  for maintenance");
}

// Two separate limits apply. Reading stops with an error above 1024 KiB, and that error replaces
// the status text even for a 500. A body within the limit is read whole, but only its first 2048
// bytes at most go into the error text.
TEST_F(ArkServiceTest, LargeAndMalformedBodiesGiveBoundedValidErrorTexts) {
  const std::string status_500 = "ARK_HTTP_STATUS_FAILED|status=500 Internal Server Error|body=";
  const std::string too_large = "ARK_HTTP_BODY_READ_FAILED|the reply body is larger than 1024 KiB";
  auto plain = [](int code, std::string body) {
    return Json{{"status", code}, {"headers", {{"content-type", "text/plain"}}}, {"body", body}};
  };
  std::string han;  // 1,000 three-byte characters: 2 KiB ends inside the 683rd
  for (int i = 0; i < 1000; ++i) han += "中";
  // 682 characters take 2046 bytes; the next would need bytes 2047 to 2049, so the cut falls back
  // to the last whole character instead of leaving a broken one.
  std::string han_cut;
  for (int i = 0; i < 682; ++i) han_cut += "中";
  struct Case {
    std::string name;
    Json reply;
    std::string expected;
  };
  // In the last row 0xff can never start a character and 0xc3 lacks its second byte, so each
  // becomes one U+FFFD, while the "(" after them survives.
  const std::vector<Case> cases = {
      {"a 5 MB error page", plain(500, std::string(5'000'000, 'x')), too_large},
      {"one byte over the read limit", plain(500, std::string(1024 * 1024 + 1, 'x')), too_large},
      {"exactly the read limit", plain(500, std::string(1024 * 1024, 'x')),
       status_500 + std::string(2048, 'x')},
      {"a long body in a multi-byte script", plain(500, han), status_500 + han_cut},
      {"bytes that are not UTF-8", reply_with_bytes(500, "text/plain", "bad \xff\xc3("),
       status_500 + "bad \uFFFD\uFFFD("},
  };
  FakeArkService fake;
  auto service = service_for(fake.endpoint());
  for (const auto& c : cases) {
    fake.script(Json::array({c.reply}));
    auto outcome = run(request_for(service), service);
    EXPECT_EQ(outcome.text(), c.expected) << c.name;
    ASSERT_FALSE(outcome.lines.empty()) << c.name;
    EXPECT_EQ(outcome.lines.back(), "[ark-command] failed key=downlink:1000:2400:k1 error=" +
                                        sanitize_log_value(c.expected))
        << c.name;
  }

  // A reply that is not JSON is quoted by the reader's message; the quote is bounded too.
  fake.script(Json::array({plain(200, "{\"choices\": \"" + std::string(200'000, 'y'))}));
  // The scripted string is never closed, so parsing fails only after all 200,000 letters, when a
  // message quoting what was read would be at its longest.
  const std::string unparsable = run(request_for(service), service).text();
  EXPECT_TRUE(unparsable.starts_with("ARK_HTTP_JSON_PARSE_FAILED|")) << unparsable.substr(0, 200);
  EXPECT_LE(unparsable.size(), std::string("ARK_HTTP_JSON_PARSE_FAILED|").size() + 2048);
}

TEST_F(ArkServiceTest, AServiceThatNeverAnswersFailsAtTheRequestLimit) {
  FakeArkService fake;
  fake.script(Json::array({{{"action", "hang"}}}));
  auto service = service_for(fake.endpoint());
  // Far below the fixture's 4000 ms, which keeps the test short; the error text repeats the
  // configured number.
  service.limits.request = std::chrono::milliseconds(300);
  auto outcome = run(request_for(service), service);
  EXPECT_EQ(outcome.text(),
            "ARK_HTTP_REQUEST_FAILED|no complete answer from the translation service within "
            "300 ms");
}

TEST_F(ArkServiceTest, APeerThatNeverCompletesTheHandshakeFailsAtTheConnectionLimit) {
  // A listening socket nobody serves: the TCP connection stands, TLS never starts.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // No accept() is needed: the kernel completes TCP connections for a listening socket by itself,
  // so the client connects and then waits for a TLS answer that never comes.
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  // The port was left at zero for bind, so the system chose a free one; this reads it back for the
  // URL.
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  auto service = service_for("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                             "/api/v3/chat/completions");
  // Well under the 4000 ms request limit, so the connection limit is the one that fires. It covers
  // the TLS handshake, not just the TCP connect.
  service.limits.connect = std::chrono::milliseconds(200);
  auto outcome = run(request_for(service), service);
  close(listener);
  EXPECT_EQ(outcome.text(),
            "ARK_HTTP_REQUEST_FAILED|no connection to the translation service within 200 ms");
}

TEST_F(ArkServiceTest, CertificatesAreVerifiedAgainstTheConfiguredBundle) {
  FakeArkService fake;
  auto service = service_for(fake.endpoint());
  // Another authority in the bundle: the fake's certificate no longer verifies.
  const char* bundle = getenv("SSL_CERT_FILE");
  const char* folder = getenv("SSL_CERT_DIR");
  ASSERT_TRUE(bundle && folder);
  // Copies are taken because the pointers from getenv may stop being valid once setenv replaces
  // the values.
  const std::string saved_bundle = bundle;
  const std::string saved_folder = folder;
  testing::TempDir dir;
  testing::TestCertificateAuthority stranger("stranger authority");
  stranger.write_certificate_file(dir.path() / "other.pem");
  setenv("SSL_CERT_FILE", (dir.path() / "other.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  auto outcome = run(request_for(service), service);
  // The environment belongs to the whole process, so both values go back before anything is
  // checked; later tests need the usual authority to reach their own fakes.
  setenv("SSL_CERT_FILE", saved_bundle.c_str(), 1);
  setenv("SSL_CERT_DIR", saved_folder.c_str(), 1);
  EXPECT_TRUE(outcome.text().starts_with("ARK_HTTP_REQUEST_FAILED|")) << outcome.text();
  // The refusal comes during the handshake, before a request with the key in its header could be
  // sent.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ArkServiceTest, KeyProblemsStopTheCallBeforeAnyCheckOrRequest) {
  FakeArkService fake;
  auto service = service_for(fake.endpoint());
  // This request is wrong in a second way, its endpoint differing from the service's. Getting the
  // key error for it shows that the key is looked at first.
  auto wrong_endpoint = request_for(service);
  wrong_endpoint.endpoint = "https://elsewhere.test/api/v3/chat/completions";

  unsetenv("ARK_API_KEY");
  auto missing = run(wrong_endpoint, service);
  EXPECT_EQ(missing.text(), "ARK_API_KEY_MISSING|set ARK_API_KEY");
  EXPECT_EQ(
      missing.lines,
      (std::vector<std::string>{
          "[ark-command] invoked route=downlink key=downlink:1000:2400:k1 "
          "origin=utterance_definite",
          "[ark-command] auth_missing key=downlink:1000:2400:k1 error=ARK_API_KEY_MISSING|set "
          "ARK_API_KEY"}));

  // A line end inside the key would start a header of its own; a control character is refused.
  setenv("ARK_API_KEY", "sk-live\x01Injected: yes", 1);
  auto injected = run(request_for(service), service);
  EXPECT_EQ(injected.text(), "ARK_API_KEY_INVALID|ARK_API_KEY holds a control character");
  // The error says what is wrong with the key without quoting any of it, and the log must not
  // quote it either.
  for (const auto& line : injected.lines) EXPECT_EQ(line.find("Injected"), std::string::npos);
  EXPECT_TRUE(fake.requests().empty());
}

// Goes through the command's entry point with raw JSON arguments instead of a ready request. An
// unknown field is refused while the arguments are read, so the translation never starts and none
// of its log lines appear.
TEST(ArkTranslateTaskBody, UnreadableArgumentIsRefusedWithoutALogLine) {
  testing::FakeApp app(std::nullopt);
  LogState log;
  Json request = {{"endpoint", "x"}, {"apiKey", kKey}};
  CommandArgs args("ark_translate_stable_source", Json{{"request", request}});
  ::testing::internal::CaptureStderr();
  auto result = run_to_end(ark_translate_stable_source(CommandContext{app, log}, args));
  (void)wait_console_written(std::chrono::seconds(5));
  // Read only after the wait for the console, since a line still on its way would be missed and
  // the check for its absence would pass wrongly.
  const std::string written = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("unknown field `apiKey`"), std::string::npos) << result.error();
  EXPECT_NE(result.error().find("request"), std::string::npos);
  // The message may name the field and the argument but not repeat the value, which here is the
  // key.
  EXPECT_EQ(result.error().find(kKey), std::string::npos);
  EXPECT_EQ(written.find("[ark-command]"), std::string::npos);
}

}  // namespace
}  // namespace kestrel
