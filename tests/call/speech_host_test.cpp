// The cascade call's fake speech host against the product's own WebSocket client and frame code:
// recognition, synthesis and speech translation answered on one port, any other path refused;
// and the recognition responder's partial and definite results, fed frame by frame.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "ast/trusted_authority.h"
#include "call/recognition_responder.h"
#include "call/speech_host_fake.h"
#include "call/synthesis_responder.h"
#include "call/utterance_responder.h"
#include "commands/asr/asr_frame.h"
#include "commands/asr/asr_start_config.h"
#include "commands/tts/tts_frame.h"
#include "fakes/fake_asr_service.h"
#include "net/secure_websocket.h"

namespace kestrel::testing {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

constexpr std::chrono::milliseconds kChunk{100};

// 100 ms of 16 kHz 16-bit mono: a loud 440 Hz tone, or silence.
std::string chunk(bool voiced) {
  // 1600 samples at 16 kHz are 100 ms, two bytes each, so a chunk is 3200 bytes; all zeros are
  // digital silence.
  std::string pcm(1600 * 2, '\0');
  if (!voiced) return pcm;
  // 440 Hz fits exactly 44 cycles into 100 ms, so the phase can start from zero in each chunk and
  // consecutive voiced chunks still join without a jump.
  for (int i = 0; i < 1600; ++i) {
    const auto s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 16000.0));
    std::memcpy(&pcm[i * 2], &s, 2);
  }
  return pcm;
}

// Voiced and silent chunks: `voiced` then `silent` of each, `times` times.
std::vector<std::string> speech(int voiced, int silent, int times) {
  // For example, speech(5, 7, 2) gives 24 chunks: 500 ms of tone and 700 ms of silence, twice
  // over.
  std::vector<std::string> out;
  for (int t = 0; t < times; ++t) {
    for (int i = 0; i < voiced; ++i) out.push_back(chunk(true));
    for (int i = 0; i < silent; ++i) out.push_back(chunk(false));
  }
  return out;
}

// The event lines the host prints, kept for the test.
// A line is printed once its message is written, which may be after the client has read it.
struct Lines {
  // Guards `lines`: the host adds from its services' threads while the test thread reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json> lines;
  void add(const Json& line) {
    {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    }
    // Notified after the lock is released, so a woken reader need not wait for it.
    changed.notify_all();
  }
  // The caller must hold `mutex`. Each result is the value under `kind`, not the whole line, in
  // order of arrival.
  std::vector<Json> of_locked(const std::string& kind) {
    std::vector<Json> out;
    for (const auto& l : lines) {
      if (l.contains(kind)) out.push_back(l[kind]);
    }
    return out;
  }
  // The lines of `kind` once there are at least `count`, or as they are after five seconds.
  std::vector<Json> of(const std::string& kind, std::size_t count = 0) {
    std::unique_lock lock(mutex);
    // The outcome of the wait is ignored: after a timeout fewer than `count` lines come back, so
    // callers check the size before indexing. A count of 0 is met at once and takes what is there.
    changed.wait_for(lock, std::chrono::seconds(5),
                     [&] { return of_locked(kind).size() >= count; });
    return of_locked(kind);
  }
};

Lines& lines() {
  static Lines l;
  return l;
}

// One host for the test process, never torn down while a connection may still touch it.
SpeechHostFake& host() {
  // The tests share this host, so its numbering, connection lists and violations accumulate. A
  // test must read the newest entries, filter by text, or be the only one to use a service.
  static SpeechHostFake* fake =
      new SpeechHostFake(trusted_authority(), {{}, [](const Json& l) { lines().add(l); }});
  return *fake;
}

// The product's client on an I/O thread of the test's own.
class Client {
  template <class F>
  auto run(F f) {
    // Starts the coroutine on the socket's strand and blocks the test thread until it finishes;
    // get() rethrows what it threw. Calling this from the I/O thread would deadlock, and `socket_`
    // must already be set, which connect() does.
    return asio::co_spawn(socket_->strand(), f(), asio::use_future).get();
  }

 public:
  // The work guard keeps io_.run() from returning while no socket operation is pending, as between
  // two calls from the test.
  Client() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Client() {
    // Order matters: with the socket let go and the guard released, io_.run() can run out of work
    // and return. Joining while the guard is held would wait forever.
    socket_.reset();
    guard_.reset();
    thread_.join();
  }

  std::optional<WebSocketConnectFailure> connect(const std::string& path,
                                                 std::vector<UpgradeHeader> headers) {
    socket_ = std::make_shared<SecureWebSocket>(asio::make_strand(io_));
    const std::string url = "wss://localhost:" + std::to_string(host().port()) + path;
    return run([s = socket_, url, headers, limits = WebSocketLimits{}]() {
      return s->connect(url, headers, limits);
    });
  }
  // Connects, or fails the test with the client's reason.
  void open(const std::string& path, std::vector<UpgradeHeader> headers) {
    auto failure = connect(path, std::move(headers));
    // ASSERT returns from this helper only, so callers wrap open() in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    ASSERT_FALSE(failure) << failure->text;
  }
  void send(const std::string& bytes) {
    auto sent = run([s = socket_, bytes]() { return s->send(bytes); });
    ASSERT_TRUE(sent) << sent.error();
  }
  WebSocketMessage read() {
    // This lambda is itself a coroutine and reads `s` from its closure, so the closure must
    // outlive it; run() holds it until the result is in.
    return run([s = socket_]() -> asio::awaitable<WebSocketMessage> {
      // Bounds the wait, so that a silent host does not hang the test.
      s->start_deadline(std::chrono::seconds(5), "the host's next message");
      auto m = co_await s->read();
      s->stop_deadline();
      co_return m;
    });
  }

 private:
  // Members are built in this order and destroyed in reverse: the context must exist before the
  // guard and the thread use it, and must go last.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
  std::shared_ptr<SecureWebSocket> socket_;
};

std::vector<UpgradeHeader> asr_headers() {
  return {{"X-Api-Key", "asr-key"},
          {"X-Api-Resource-Id", "volc.seedasr.sauc.duration"},
          {"X-Api-Connect-Id", "00000000-0000-4000-8000-000000000001"},
          {"X-Api-Sequence", "-1"}};
}

ValidatedAsrConfig asr_config(const std::string& language) {
  ValidatedAsrConfig c;
  c.apiKey = "asr-key";
  c.route = "uplink";
  c.sourceLanguage = language;
  c.audioFormat = "pcm";
  return c;
}

// Dominant frequency of 16-bit PCM by its zero crossings.
double crossing_frequency(const std::string& pcm, int rate) {
  // A tone crosses zero twice per cycle, hence the halving. 750 ms of 700 Hz at 24 kHz is 18000
  // samples with about 1049 crossings inside: 1049 / 2 / 0.75 gives 699.3, so callers compare with
  // a tolerance. Empty PCM yields NaN.
  int crossings = 0;
  std::int16_t last = 0;
  const std::size_t samples = pcm.size() / 2;
  for (std::size_t i = 0; i < samples; ++i) {
    std::int16_t s;
    std::memcpy(&s, &pcm[i * 2], 2);
    if (i > 0 && (last < 0) != (s < 0)) ++crossings;
    last = s;
  }
  return crossings / 2.0 / (static_cast<double>(samples) / rate);
}

TEST(SpeechHost, RecognitionOnTheHostAnswersEachUtteranceWithItsNumberedSentence) {
  host();
  Client client;
  ASSERT_NO_FATAL_FAILURE(client.open("/api/v3/sauc/bigmodel_async", asr_headers()));
  auto request = build_asr_full_request(asr_config("zh-CN"));
  ASSERT_TRUE(request);
  auto frame =
      encode_asr_frame(asr_message::kFullClientRequest, 0, kAsrSerializationJson, *request);
  ASSERT_TRUE(frame);
  client.send(*frame);
  // Each utterance ends with its last chunk.
  for (const auto& pcm : speech(5, 7, 2)) {
    auto audio =
        build_asr_audio_frame({reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size()});
    ASSERT_TRUE(audio);
    client.send(*audio);
  }
  std::vector<AsrUtterance> definite;
  std::vector<AsrUtterance> partial;
  // Partials and definites come interleaved, so the loop sorts them until both utterances are
  // closed. A message that is not binary ends the test.
  while (definite.size() < 2) {
    const WebSocketMessage m = client.read();
    ASSERT_EQ(m.kind, WebSocketMessage::Kind::binary) << m.payload;
    auto result = parse_asr_server_frame("uplink", m.payload, 0);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->utterances.size(), 1u);
    // The product asks for single results: each carries its own sentence only.
    EXPECT_EQ(result->resultText, result->utterances[0].text);
    (result->utterances[0].definite ? definite : partial).push_back(result->utterances[0]);
  }
  // The run's numbering is shared by every connection of the process.
  const auto recognized = lines().of("recognized", 2);
  ASSERT_GE(recognized.size(), 2u);
  // The numbers may not start at 1, since the host is shared. This test caused the last two lines,
  // so the one before last belongs to its first utterance.
  const std::uint64_t first = recognized[recognized.size() - 2]["number"];
  EXPECT_EQ(definite[0].text, "我方第" + std::to_string(first) + "句话。");
  EXPECT_EQ(definite[1].text, "我方第" + std::to_string(first + 1) + "句话。");
  EXPECT_EQ(definite[0].start_time, 0);
  // Five voiced chunks end at 500 ms; the silence after them is not counted. The second utterance
  // starts after 5 + 7 chunks, at 1200 ms.
  EXPECT_EQ(definite[0].end_time, 500);
  EXPECT_EQ(definite[1].start_time, 1200);
  ASSERT_FALSE(partial.empty());
  for (const auto& p : partial) {
    EXPECT_FALSE(p.definite);
    EXPECT_NE(p.text, definite[0].text);
  }
  // rfind(text, 0) == 0 tests for a prefix: the first partial must be a beginning of the first
  // sentence.
  EXPECT_EQ(definite[0].text.rfind(partial.front().text, 0), 0u);
  EXPECT_EQ(recognized.back()["utteranceMs"], 500);
  EXPECT_EQ(recognized.back()["language"], "zh-CN");

  const Json report = host().report();
  // The newest recognition connection is this test's own.
  const Json& mine = report["recognition"].back();
  // 2 * (5 + 7) = 24 audio frames of 3200 bytes each; the opening request is not among them.
  EXPECT_EQ(mine["audioFrames"], 24);
  EXPECT_EQ(mine["audioBytes"], 24 * 3200);
  EXPECT_EQ(mine["request"]["audio"]["language"], "zh-CN");
  EXPECT_EQ(mine["headers"]["X-Api-Key"], "asr-key");
  EXPECT_EQ(mine["definitesSent"], 2);
  EXPECT_EQ(mine["partialsSent"], partial.size());
  // Violations are kept for the whole host, and another test provokes one on purpose, so only
  // those naming recognition count here.
  for (const auto& v : report["violations"]) {
    EXPECT_EQ(v.get<std::string>().find("recognition"), std::string::npos) << v;
  }
}

TEST(SpeechHost, SynthesisOnTheHostSpeaksEachSessionAsAToneOfItsScript) {
  host();
  struct Case {
    std::string text;
    double frequency;
  };
  // The first text holds CJK characters and must sound at 700 Hz, the second holds none and must
  // sound at 1100 Hz. Their order fixes how many event lines are awaited below.
  const Case cases[] = {{"你好，世界", 700.0}, {"Hello there", 1100.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Client client;
    PreparedTtsRequest request;
    request.api_key = "tts-key";
    request.resource_id = "volc.service_type.10029";
    request.route = "downlink";
    request.speaker_id = "speaker-7";
    request.translated_text = c.text;
    auto plan = build_tts_frame_set(request, "session-1");
    ASSERT_TRUE(plan) << plan.error();
    std::vector<UpgradeHeader> headers;
    for (const auto& [name, value] : plan->headers) headers.push_back({name, value});
    ASSERT_NO_FATAL_FAILURE(client.open("/api/v3/tts/bidirection", headers));
    // These four go out without waiting for answers, since the responder takes them in order.
    // finish_connection is held back until the audio has been read.
    for (const std::string* f : {&plan->start_connection, &plan->start_session, &plan->task_request,
                                 &plan->finish_session}) {
      client.send(*f);
    }
    std::vector<std::uint32_t> events;
    std::string pcm;
    while (events.empty() || events.back() != tts_event::kSessionFinished) {
      const WebSocketMessage m = client.read();
      ASSERT_EQ(m.kind, WebSocketMessage::Kind::binary) << m.payload;
      auto frame = decode_tts_server_frame(m.payload);
      ASSERT_TRUE(frame) << frame.error();
      if (auto* audio = std::get_if<TtsAudioFrame>(&*frame)) {
        // A run of audio frames is recorded as one event, so the sequence compared below does not
        // depend on the number of chunks: 750 ms of speech alone takes 19.
        if (events.empty() || events.back() != audio->event) events.push_back(audio->event);
        pcm += audio->data;
      } else {
        ASSERT_TRUE(std::holds_alternative<TtsFullResponse>(*frame));
        events.push_back(std::get<TtsFullResponse>(*frame).event);
      }
    }
    EXPECT_EQ(events, (std::vector<std::uint32_t>{50, 150, tts_event::kAudio, 152}));
    client.send(plan->finish_connection);
    auto last = decode_tts_server_frame(client.read().payload);
    ASSERT_TRUE(last && std::holds_alternative<TtsFullResponse>(*last));
    EXPECT_EQ(std::get<TtsFullResponse>(*last).event, 52u);

    // The line may be printed after the client has read the audio, so wait for one line in the
    // first case and two in the second; the last is then this case's.
    const auto spoken = lines().of("synthesized", &c == &cases[0] ? 1 : 2);
    ASSERT_FALSE(spoken.empty());
    const Json s = spoken.back();
    EXPECT_EQ(s["text"], c.text);
    EXPECT_EQ(s["speaker"], "speaker-7");
    EXPECT_EQ(s["frequencyHz"], c.frequency);
    const std::uint64_t ms = s["speechMs"];
    // For the first utterance, 750 ms * 24 samples * 2 bytes = 36000 bytes.
    EXPECT_EQ(pcm.size(), ms * 24 * 2);  // 24 kHz, 16-bit, as the client asks
    EXPECT_NEAR(crossing_frequency(pcm, 24000), c.frequency, 5);
    EXPECT_LE(s["requestAtUs"].get<std::int64_t>(), s["firstAudioSentAtUs"].get<std::int64_t>());
    EXPECT_LE(s["firstAudioSentAtUs"].get<std::int64_t>(),
              s["lastAudioSentAtUs"].get<std::int64_t>());
  }
  const auto spoken = lines().of("synthesized");
  // Exact counts hold only while no other test synthesizes on the shared host.
  ASSERT_EQ(spoken.size(), 2u);
  // Lengths vary from one utterance to the next.
  EXPECT_NE(spoken[0]["speechMs"], spoken[1]["speechMs"]);
  const Json report = host().report();
  ASSERT_EQ(report["synthesis"].size(), 2u);
  EXPECT_EQ(report["synthesis"][1]["sessions"][0]["text"], "Hello there");
  EXPECT_EQ(report["synthesis"][1]["headers"]["X-Api-Key"], "tts-key");
}

TEST(SpeechHost, TranslationIsServedOnTheSamePortAndOtherPathsAreRefused) {
  host();
  {
    // Only the upgrade is exercised here: no session is started, and the client is closed at the
    // end of the block.
    Client client;
    ASSERT_NO_FATAL_FAILURE(
        client.open("/api/v4/ast/v2/translate",
                    {{"X-Api-Key", "ast-key"},
                     {"X-Api-Resource-Id", "volc.service_type.10053"},
                     {"X-Api-Connect-Id", "00000000-0000-4000-8000-000000000002"}}));
  }
  Client client;
  // connect() rather than open(), because the failure is the expected result and is examined
  // below.
  auto refused = client.connect("/api/v3/nothing/here", asr_headers());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->step, WebSocketConnectFailure::Step::refused);
  EXPECT_EQ(refused->http_status, 404u);

  const Json report = host().report();
  ASSERT_FALSE(report["translation"].empty());
  EXPECT_EQ(report["translation"].back()["target"], "/api/v4/ast/v2/translate");
  EXPECT_EQ(report["translation"].back()["upgraded"], true);
  EXPECT_EQ(report["translation"].back()["headers"]["X-Api-Key"], "ast-key");
  bool noted = false;
  for (const auto& v : report["violations"]) {
    // One violation naming the path is enough; the list may hold others from earlier tests.
    noted |= v.get<std::string>().find("/api/v3/nothing/here") != std::string::npos;
  }
  EXPECT_TRUE(noted);
}

// Frame by frame, with partials allowed on every voiced chunk: prefixes grow and never give the
// sentence away; noise takes no number; the two sides' sentences are numbered apart.
TEST(RecognitionResponder, PartialsGrowTowardTheSentenceAndNoiseTakesNoNumber) {
  // One book for both responders, as they share the numbering; each side still counts its own
  // sentences in it.
  auto book = std::make_shared<UtteranceBook>();
  std::vector<RecognizedUtterance> heard;
  auto make = [&](std::size_t connection) {
    return std::make_shared<RecognitionResponder>(
        connection, book, [&](const RecognizedUtterance& r) { heard.push_back(r); },
        UtteranceTiming{}, std::chrono::milliseconds(0));
  };
  auto feed = [](RecognitionResponder& r, const std::string& language,
                 const std::vector<std::string>& chunks) {
    FakeAsrFrame request{1, Json{{"audio", {{"language", language}}}}.dump(), {}};
    std::vector<std::pair<std::string, bool>> out;  // text, definite
    // No connection writes these replies, so the test plays its part and calls on_sent itself, as
    // if each had been sent.
    for (auto& reply : r(request)) reply.on_sent();
    for (const auto& pcm : chunks) {
      for (auto& reply : r(FakeAsrFrame{2, pcm, {}})) {
        // A full server response: 12 bytes of header, then the gzip JSON.
        auto event = parse_asr_server_frame("uplink", reply.bytes, 0);
        EXPECT_TRUE(event);
        out.emplace_back(event->utterances.at(0).text, event->utterances.at(0).definite);
        if (reply.on_sent) reply.on_sent();
      }
    }
    return out;
  };

  auto customer = make(0);
  // 200 ms of noise, then an utterance of 900 ms.
  auto out = feed(*customer, "en-US", [] {
    // Two voiced chunks stay under the 300 ms an utterance needs to take a number, and the 800 ms
    // of silence keeps them apart from the nine that follow.
    auto s = speech(2, 8, 1);
    auto u = speech(9, 7, 1);
    s.insert(s.end(), u.begin(), u.end());
    return s;
  }());
  // Two partials and a definite are the least that can show growth.
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out.back(), std::make_pair(std::string("Customer sentence number 1."), true));
  std::string previous;
  // Each reply before the last must be a partial, a true prefix of the final sentence, and no
  // shorter than the one before it.
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    EXPECT_FALSE(out[i].second);
    EXPECT_EQ(out.back().first.rfind(out[i].first, 0), 0u) << out[i].first;
    EXPECT_LT(out[i].first.size(), out.back().first.size());
    EXPECT_GE(out[i].first.size(), previous.size());
    previous = out[i].first;
  }
  // The loop above accepts equal lengths, so this makes sure that the text grew at some point.
  EXPECT_GT(previous.size(), out.front().first.size());
  EXPECT_EQ(customer->partials_sent(), out.size() - 1);
  EXPECT_EQ(customer->definites_sent(), 1u);

  auto operator_side = make(1);
  // 400 ms of voice is enough for a number, and it is 1 again although the customer's side has
  // used its own 1.
  out = feed(*operator_side, "zh-CN", speech(4, 7, 1));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), std::make_pair(std::string("我方第1句话。"), true));
  // Partials cut the Chinese sentence on character boundaries.
  for (const auto& [text, definite] : out) EXPECT_TRUE(nlohmann::json::accept(Json(text).dump()));

  // Two utterances heard, not three: the noise was never reported. The first lasts nine voiced
  // chunks, 900 ms, without its trailing silence.
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].utterance_ms, 900u);
  EXPECT_EQ(heard[1].number, 1u);
  EXPECT_EQ(heard[1].language, "zh-CN");
}

}  // namespace
}  // namespace kestrel::testing
