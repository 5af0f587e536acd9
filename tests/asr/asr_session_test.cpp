// Whole recognition sessions against the fake service on loopback and the in-memory devices: what
// reaches the service and in which order, what reaches the page, and how a session ends from
// either side without a hang or a capture left running.
#include "commands/asr/asr_session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <stdexcept>
#include <thread>

#include "asr/asr_session_rig.h"
#include "ast/gated_audio.h"
#include "ast/session_rig.h"
#include "audio/virtual_audio.h"
#include "commands/asr/asr_session_registry.h"
#include "lib/page_generation.h"
#include "lib/runtime.h"
#include "lib/utf8.h"
#include "net/secure_websocket.h"
#include "support/nested_json.h"

namespace kestrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fa = fake_asr;

bool registered(const std::string& id) { return AsrSessionRegistry::instance().contains(id); }

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Runs a coroutine on the runtime, as the page-lost stop does, and waits for its answer.
template <class Task>
auto run_on_runtime(Task task) {
  using Answer = typename decltype(task())::value_type;
  std::promise<Answer> answer;
  boost::asio::co_spawn(
      runtime::io(), [&]() -> boost::asio::awaitable<void> { answer.set_value(co_await task()); },
      boost::asio::detached);
  return answer.get_future().get();
}

// Waits until the fake's connection `index` holds `audio` audio frames.
bool wait_audio(std::size_t index, std::size_t audio) {
  return asr_service().wait_until([&](const std::vector<FakeAsrConnection>& all) {
    return all.size() > index && all[index].audio_frames() >= audio;
  });
}

class AsrSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    first_connection = asr_service().connection_count();
    violations_before = asr_service().violations().size();
  }
  void TearDown() override {
    auto violations = asr_service().violations();
    violations.erase(violations.begin(), violations.begin() + static_cast<long>(violations_before));
    EXPECT_TRUE(violations.empty()) << violations.front();
  }
  // Scripts for the connections this test opens, in order.
  void script(std::vector<FakeAsrScript> scripts) {
    std::vector<FakeAsrScript> all(first_connection);
    for (auto& s : scripts) all.push_back(std::move(s));
    asr_service().set_scripts(std::move(all));
  }
  FakeAsrConnection connection(std::size_t n = 0) {
    return asr_service().connection(first_connection + n);
  }

  std::size_t first_connection = 0;
  std::size_t violations_before = 0;
  ScopedAsrLimitsForTests limits{AsrLimits{WebSocketLimits{2s, 2s}, 1s}};
};

TEST_F(AsrSessionTest, HeadersRequestThenCapturedAudioByteExactAndInOrder) {
  AsrSessionRig rig;
  script({{fa::expect_request()}});
  auto channel = std::make_shared<RecordingChannel>();
  auto started = rig.start(rig.uplink_config(), channel);
  ASSERT_TRUE(started.ok()) << started.error();
  const std::string id = started->get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(registered(id));
  ASSERT_TRUE(wait_audio(first_connection, 4));

  auto seen = connection();
  EXPECT_EQ(seen.server_name, "localhost");
  EXPECT_EQ(seen.headers["X-Api-Key"], kAsrTestKey);
  EXPECT_EQ(seen.headers["X-Api-Connect-Id"], id);
  const std::vector<std::string> ours = {"X-Api-Key", "X-Api-Resource-Id", "X-Api-Connect-Id",
                                         "X-Api-Sequence"};
  std::vector<std::string> order;
  for (const auto& name : seen.header_order) {
    if (std::find(ours.begin(), ours.end(), name) != ours.end()) order.push_back(name);
  }
  EXPECT_EQ(order, ours);
  ASSERT_EQ(seen.frames.at(0).message_type, 1);
  Json request = Json::parse(seen.frames[0].payload);
  EXPECT_EQ(request["audio"]["language"], "zh-CN");
  EXPECT_EQ(request["request"]["end_window_size"], 800);
  EXPECT_EQ(request["request"]["force_to_speech_time"], 300);

  const auto expected = numbered_chunks(1, 4);
  EXPECT_EQ(seen.audio().substr(0, expected.size()), std::string(expected.begin(), expected.end()));

  ASSERT_TRUE(channel->wait_for_type("asr.audio_sent", 4));
  Json sent = channel->of_type("asr.audio_sent").at(0);
  EXPECT_EQ(sent["bytes"], 6400);
  EXPECT_EQ(sent["captureLabel"], "uplink microphone");
  EXPECT_EQ(sent["route"], "uplink");
  EXPECT_TRUE(sent["receivedAt"].is_number_integer());
  // Chunk n of the microphone holds the sample 16 * n throughout: each event carries its own
  // chunk's level, in capture order.
  const auto audio_events = channel->of_type("asr.audio_sent");
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(audio_events[i]["peak"], 16 * (i + 1)) << i;

  auto stopped = rig.stop(id);
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(stopped->is_null());
  EXPECT_FALSE(registered(id));
  // The close frame goes out through the writer, behind the audio already queued.
  EXPECT_TRUE(asr_service().wait_until(
      [&](const auto& all) { return all[first_connection].client_closed; }));
  // The page's stop asks for no particular close: no code, no reason.
  EXPECT_EQ(connection().client_close_code, 0);
  EXPECT_EQ(connection().client_close_reason, "");
  const std::size_t events = channel->events().size();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(channel->events().size(), events) << "the capture went on after the stop";
  EXPECT_TRUE(channel->of_type("asr.session.closed").empty()) << "the page's own stop was reported";
  EXPECT_TRUE(rig.stop(id)->is_null());
}

TEST_F(AsrSessionTest, PageAudioJoinsTheSessionsOwnStream) {
  AsrSessionRig rig;
  script({{fa::expect_request()}});
  auto channel = std::make_shared<RecordingChannel>();
  const std::string id = rig.start(rig.uplink_config(), channel)->get<std::string>();
  ASSERT_TRUE(wait_audio(first_connection, 1));

  // An odd length passes when its whole milliseconds do.
  std::vector<std::uint8_t> pcm(6431);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::uint8_t>(i * 31 + 7);
  auto receipt = rig.send_audio(id, "downlink", pcm, 1234);
  ASSERT_TRUE(receipt.ok()) << receipt.error();
  EXPECT_EQ(receipt->dump(), R"({"route":"downlink","bytes":6431,"received_at":1234})");

  ASSERT_TRUE(asr_service().wait_until([&](const auto& all) {
    for (const auto& f : all[first_connection].frames) {
      if (f.payload == std::string(pcm.begin(), pcm.end())) return true;
    }
    return false;
  }));
  ASSERT_TRUE(wait_audio(first_connection, 4));
  // Captured chunks keep their order around the page's chunk.
  int last = 0;
  for (const auto& f : connection().frames) {
    if (f.message_type != 2 || f.payload.size() != 6400) continue;
    const int n = chunk_number(f.payload);
    EXPECT_EQ(n, last + 1);
    last = n;
  }
  // The page's chunk sends no event: every event is a captured chunk's.
  for (const auto& e : channel->of_type("asr.audio_sent")) EXPECT_EQ(e["bytes"], 6400);

  struct Case {
    std::string id, route;
    std::size_t bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"  ", "uplink", 6400, "ASR_SESSION_INVALID|sessionId is required"},
      {"no-such-session", "uplink", 6400,
       "ASR_SESSION_NOT_FOUND|downlink live session is not active"},
      {"no-such-session", "uplink", 3199,
       "ASR_AUDIO_INVALID|downlink chunk duration must be 100-200ms"},
      {id, "uplink", 6432, "ASR_AUDIO_INVALID|downlink chunk duration must be 100-200ms"},
      {id, "Uplink", 0, "ASR_ROUTE_INVALID|audio chunk must carry route=downlink or uplink"},
      {id, "uplink", 0, "ASR_AUDIO_INVALID|pcm must not be empty"},
  };
  for (const auto& c : cases) {
    auto answer = rig.send_audio(c.id, c.route, std::vector<std::uint8_t>(c.bytes, 1), 1);
    ASSERT_FALSE(answer.ok()) << c.expected;
    EXPECT_EQ(answer.error(), c.expected);
  }
  EXPECT_TRUE(rig.send_audio(id, "uplink", std::vector<std::uint8_t>(3200, 1), 1).ok());
  EXPECT_TRUE(rig.stop(id).ok());
  EXPECT_EQ(rig.send_audio(id, "uplink", std::vector<std::uint8_t>(3200, 1), 1).error(),
            "ASR_SESSION_NOT_FOUND|downlink live session is not active");
}

TEST_F(AsrSessionTest, ResultsReachThePageAndAnErrorFrameThenTheServicesCloseEndTheSession) {
  AsrSessionRig rig;
  script({{fa::expect_request(),
           fa::result("你好 world", {{"你好", true, 0, 800}, {"world", false, 800, 1200}}),
           fa::text(fa::result_json("as text", {})), fa::oversized_gzip(17 * 1024 * 1024),
           fa::raw("garbage"), fa::response_json(nested_json(200'000)),
           fa::text(nested_json(kMaxPeerJsonDepth + 1)), fa::result("after the bad ones", {}),
           fa::error_frame(45000001, "quota exceeded"), fa::close()}});
  auto channel = std::make_shared<RecordingChannel>();
  const std::string id = rig.start(rig.uplink_config(), channel)->get<std::string>();

  ASSERT_TRUE(eventually([&] { return !registered(id); })) << "the reader did not end the session";
  auto results = channel->of_type("asr.result");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["resultText"], "你好 world");
  EXPECT_EQ(results[0]["utterances"].size(), 2u);
  EXPECT_EQ(results[0]["utterances"][0]["definite"], true);
  EXPECT_EQ(results[0]["utterances"][1]["definite"], false);
  EXPECT_EQ(results[0]["utterances"][1]["end_time"], 1200);
  EXPECT_EQ(results[0]["route"], "uplink");
  EXPECT_EQ(results[1]["resultText"], "as text");
  EXPECT_EQ(results[2]["resultText"], "after the bad ones");
  EXPECT_FALSE(results[0].contains("sessionId"));

  // Ended by the service: the capture is stopped, the page hears of it once, and nothing more
  // arrives.
  ASSERT_TRUE(channel->wait_for_type("asr.session.closed"));
  const std::size_t events = channel->events().size();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(channel->events().size(), events);
  EXPECT_EQ(channel->events().back()["type"], "asr.session.closed");
  EXPECT_TRUE(rig.stop(id)->is_null());
}

TEST_F(AsrSessionTest, AConnectionThatEndsWithoutTheStopTellsThePageOnceAndLast) {
  AsrSessionRig rig;
  struct Case {
    const char* name;
    FakeAsrStep end;
    bool downlink;
    std::string reason;  // exact, or empty when the socket's own error may vary
  };
  const Case cases[] = {
      {"a plain close", fa::close(), false, "the service closed the connection (code 1000)"},
      {"a close with a reason", fa::close(1001, "maintenance: bye"), true,
       "the service closed the connection (code 1001: maintenance: bye)"},
      // The client's WebSocket refuses a close reason that is not UTF-8 as a protocol error.
      {"a close with a Latin-1 reason", fa::close(1000, "ferm\xe9 \xe0 midi"), false, ""},
      {"a dropped TCP connection", fa::drop(), true, ""},
  };
  std::vector<FakeAsrScript> scripts;
  // The customer's output plays nothing here, so only the uplink is sure to have sent audio.
  for (const auto& c : cases)
    scripts.push_back({fa::expect_request(), fa::wait_audio(c.downlink ? 0 : 2), c.end});
  script(std::move(scripts));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = std::make_shared<RecordingChannel>();
    auto started = rig.start(c.downlink ? rig.downlink_config() : rig.uplink_config(), channel);
    ASSERT_TRUE(started.ok()) << started.error();
    const std::string id = started->get<std::string>();
    ASSERT_TRUE(channel->wait_for_type("asr.session.closed"));
    EXPECT_FALSE(registered(id));
    // The capture was joined first: no audio event follows, and no second end.
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(rig.stop(id)->is_null());
    const auto events = channel->events();
    ASSERT_EQ(channel->of_type("asr.session.closed").size(), 1u);
    const Json& closed = events.back();
    EXPECT_EQ(closed["type"], "asr.session.closed");
    EXPECT_EQ(closed["route"], c.downlink ? "downlink" : "uplink");
    EXPECT_EQ(closed["sessionId"], id);
    const std::string reason = closed["reason"].get<std::string>();
    EXPECT_TRUE(utf8::is_valid(reason)) << reason;
    if (!c.reason.empty()) {
      EXPECT_EQ(reason, c.reason);
    } else {
      EXPECT_FALSE(reason.empty());
      EXPECT_FALSE(reason.starts_with("the service closed")) << reason;
    }
  }
}

TEST_F(AsrSessionTest, ConnectStepsHaveTimeLimitsAndRefusalsNameTheStatus) {
  AsrSessionRig rig;
  ScopedAsrLimitsForTests quick{AsrLimits{WebSocketLimits{300ms, 300ms}, 300ms}};
  script(
      {{fa::hang_before_tls()}, {fa::hang_before_upgrade()}, {fa::reject(403)}, {fa::reject(500)}});
  struct Case {
    std::string starts_with;
    std::string contains;
  };
  const Case cases[] = {
      {"ASR_WS_CONNECT_FAILED|", "timed out"},
      {"ASR_WS_CONNECT_FAILED|", "timed out"},
      {"ASR_WS_HANDSHAKE_FAILED|status=403|fatal=true", ""},
      {"ASR_WS_HANDSHAKE_FAILED|status=500|fatal=false", ""},
  };
  for (const auto& c : cases) {
    auto channel = std::make_shared<RecordingChannel>();
    const auto before = std::chrono::steady_clock::now();
    auto started = rig.start(rig.uplink_config(), channel);
    ASSERT_FALSE(started.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_TRUE(started.error().starts_with(c.starts_with)) << started.error();
    EXPECT_NE(started.error().find(c.contains), std::string::npos) << started.error();
    EXPECT_EQ(started.error().find(kAsrTestKey), std::string::npos);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(channel->events().empty()) << "a capture ran for a start that failed";
  }
  EXPECT_TRUE(AsrSessionRegistry::instance().ids()->empty());
}

TEST_F(AsrSessionTest, TeardownRaces) {
  AsrSessionRig rig;
  FakeAsrScript chatty = {fa::expect_request()};
  for (int i = 0; i < 200; ++i)
    chatty.push_back(fa::result("partial " + std::to_string(i), {{"p", false}}));
  script({chatty,
          {fa::expect_request(), fa::drop()},
          {fa::expect_request(), fa::ignore_close()},
          {fa::expect_request(), fa::wait_audio(1), fa::stall()}});

  // Stop while results stream in.
  auto channel = std::make_shared<RecordingChannel>();
  const std::string during = rig.start(rig.uplink_config(), channel)->get<std::string>();
  ASSERT_TRUE(channel->wait_for_type("asr.result", 1));
  EXPECT_TRUE(rig.stop(during)->is_null());
  EXPECT_FALSE(registered(during));

  // Stop after the service has gone.
  const std::string after = rig.start(rig.uplink_config(), channel)->get<std::string>();
  ASSERT_TRUE(eventually([&] { return !registered(after); }));
  EXPECT_TRUE(rig.stop(after)->is_null());

  // Stop with a service that never answers the close frame, and one that stopped reading: each
  // stop answers at once and the connection is closed within the close limit.
  for (int i = 0; i < 2; ++i) {
    const std::string id = rig.start(rig.uplink_config(), channel)->get<std::string>();
    ASSERT_TRUE(wait_audio(first_connection + 2 + i, 1));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(rig.stop(id)->is_null());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_TRUE(eventually([&] { return SecureWebSocket::live_count() == 0; }, 5s))
        << "connection " << i << " outlived its close limit";
  }
  EXPECT_TRUE(AsrSessionRegistry::instance().ids()->empty());
  // Only the session the service ended says so; the connections that the stops' close limit cut
  // afterwards stay silent.
  const auto closed = channel->of_type("asr.session.closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["sessionId"], after);
}

TEST_F(AsrSessionTest, TheKeyAppearsInNoOutputAndOutsideTextAddsNoLines) {
  StderrCapture out(1);
  StderrCapture err(2);
  std::vector<std::string> answers;
  {
    AsrSessionRig rig(20, "Operator\nMicrophone [doubao-asr] fake");
    script(
        {{fa::reject(401)},
         {fa::expect_request(),
          fa::result("line one\nline two\r\n[doubao-asr] forged", {{"x\ny", true}}), fa::close()}});
    auto channel = std::make_shared<RecordingChannel>();
    auto refused = rig.start(rig.uplink_config(), channel);
    answers.push_back(refused.ok() ? "" : refused.error());
    const std::string id = rig.start(rig.uplink_config(), channel)->get<std::string>();
    ASSERT_TRUE(channel->wait_for_type("asr.result", 1));
    ASSERT_TRUE(eventually([&] { return !registered(id); }));
    for (const auto& text : channel->texts()) answers.push_back(text);
  }
  const std::string stdout_text = out.text();
  const std::string stderr_text = err.text();
  out.restore();
  err.restore();
  for (const auto& text : answers) EXPECT_EQ(text.find(kAsrTestKey), std::string::npos) << text;
  EXPECT_EQ(stdout_text.find(kAsrTestKey), std::string::npos);
  EXPECT_EQ(stderr_text.find(kAsrTestKey), std::string::npos);

  EXPECT_NE(stdout_text.find("label=Operator\\nMicrophone [doubao-asr] fake"), std::string::npos)
      << stdout_text;
  EXPECT_NE(stdout_text.find("text=line one\\nline two\\r\\n[doubao-asr] forged"),
            std::string::npos)
      << stdout_text;
  // Every line starts with a tag of ours: none was added by the texts.
  std::size_t start = 0;
  while (start < stdout_text.size()) {
    const std::size_t end = stdout_text.find('\n', start);
    const std::string line = stdout_text.substr(start, end - start);
    if (line.find("doubao-asr") != std::string::npos) {
      EXPECT_TRUE(line.starts_with("[doubao-asr] ")) << line;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

TEST_F(AsrSessionTest, DownlinkCapturesTheCustomerOutputByLoopback) {
  AsrSessionRig rig;
  script({{fa::expect_request()}});
  auto channel = std::make_shared<RecordingChannel>();
  auto started = rig.start(rig.downlink_config(), channel);
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(asr_service().wait_until([&](const auto& all) {
    return all.size() > first_connection && !all[first_connection].frames.empty();
  }));
  EXPECT_EQ(Json::parse(connection().frames[0].payload)["audio"]["language"], "en-US");
  EXPECT_TRUE(rig.stop(started->get<std::string>())->is_null());

  // A device the route's rule refuses starts nothing.
  Json bad = rig.downlink_config();
  bad["loopbackDeviceId"] = kAsrMicrophone;
  auto refused = rig.start(bad, channel);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(asr_service().connection_count(), first_connection + 1);
}

// The page is lost while a start still probes its device: the stop of every session cannot see
// it yet, so the start stops its own session once registered and answers that.
TEST_F(AsrSessionTest, AStartThatOutlivesItsPageStopsItsSession) {
  AsrSessionRig rig;
  script({{fa::expect_request()}, {fa::expect_request()}});
  auto gate = std::make_shared<GatedAudio>(rig.audio());
  auto channel = std::make_shared<RecordingChannel>();
  auto start = start_held_in_probe(gate, [&] { return rig.start(rig.uplink_config(), channel); });
  ASSERT_TRUE(start.valid()) << "the start never probed its device";

  // The page-lost stop, while the start is in its probe: nothing is registered to stop yet.
  note_page_lost();
  auto stopped = run_on_runtime(stop_all_asr_sessions);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(*stopped, 0u);
  gate->release();

  CommandResult result = start.get();
  ASSERT_FALSE(result.ok()) << "a start that outlived its page answered a running session";
  EXPECT_TRUE(result.error().starts_with("ASR_PAGE_LOST|")) << result.error();
  EXPECT_TRUE(AsrSessionRegistry::instance().ids()->empty());
  EXPECT_TRUE(eventually([] { return SecureWebSocket::live_count() == 0; }, 5s))
      << "a connection is still held";
  EXPECT_TRUE(eventually([&] { return rig.audio().device().threads_inside() == 0; }))
      << "the capture still runs";

  // A start begun after the loss belongs to the new page and runs.
  auto next = rig.start(rig.uplink_config(), channel);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_TRUE(registered(next->get<std::string>()));
  EXPECT_TRUE(rig.stop(next->get<std::string>())->is_null());
}

// A fault inside a session's task tears the session down, as the connection's end would, instead
// of leaving its capture running.
TEST_F(AsrSessionTest, AnExceptionInASessionTaskEndsTheSession) {
  AsrSessionRig rig;
  script({{fa::expect_request(), fa::wait_audio(1), fa::result("hello", {{"hello", true}})}});
  auto channel = std::make_shared<ThrowingChannel>("asr.result");
  auto started = rig.start(rig.uplink_config(), channel);
  ASSERT_TRUE(started.ok()) << started.error();
  const std::string id = started->get<std::string>();
  EXPECT_TRUE(eventually([&] { return !registered(id); })) << "the session is still registered";
  EXPECT_TRUE(eventually([] { return SecureWebSocket::live_count() == 0; }, 5s))
      << "a connection is still held";
  EXPECT_TRUE(eventually([&] { return rig.audio().device().threads_inside() == 0; }))
      << "the capture still runs";
}

}  // namespace
}  // namespace kestrel::testing
