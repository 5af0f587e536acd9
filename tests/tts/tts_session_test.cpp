// Whole speech sessions: the live commands, the in-memory sound system on the wall clock and the
// fake synthesis service together. What the page relies on: one final status per sentence, in
// order; sentences of one route never overlap and keep their order; playback is abandoned before
// "failed" goes out; the route's lock is free after every failure.
#include "commands/tts/tts_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cmath>
#include <future>
#include <mutex>
#include <set>

#include "ast/real_time_audio.h"
#include "ast/trusted_authority.h"
#include "commands/tts/playback_lock.h"
#include "commands/tts/tts_commands.h"
#include "commands/tts/tts_live_streams.h"
#include "fakes/fake_tts_service.h"
#include "lib/page_generation.h"
#include "lib/runtime.h"
#include "lib/utf8.h"
#include "platform/audio/virtual/virtual_backend.h"
#include "support/fake_app.h"
#include "support/nested_json.h"
#include "tts/tts_request_fixture.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using namespace testing::fake_tts;
using testing::FakeTtsScript;
using testing::FakeTtsStep;
namespace vaudio = platform::audio;

// Runs the live speech commands from start to final status and checks the statuses, the samples
// played and the frames the service received. A test sets the service's scripts, then start() runs
// a command on the runtime and returns its session id while the session goes on by itself. The
// session takes its turn at the route's lock, connects, plays the audio and reports through a
// StatusChannel, on which the test waits. Connections take scripts in order of arrival, so scripts
// must be set before the first start. The service lives as long as the process, the audio device
// as long as one test.
constexpr const char* kHeadphones = "operator-headphones";
constexpr const char* kCableInput = "cable-input";

// The service outlives every test: the deployment's speech host is read once per process.
testing::FakeTtsService& service() {
  // The static initialiser runs once, so the port and both variables are set together before the
  // first session can read them. The object is never deleted and serves until the process exits.
  static testing::FakeTtsService* fake = [] {
    auto* s = new testing::FakeTtsService(testing::trusted_authority());
    setenv("KESTREL2_SPEECH_HOST", ("localhost:" + std::to_string(s->port())).c_str(), 1);
    setenv("TTS_API_KEY", "tts-secret-key", 1);
    return s;
  }();
  return *fake;
}

// Keeps the statuses and, for each, how many playback streams were open when it arrived.
class StatusChannel : public EventChannel {
 public:
  // Keeps only a reference, so the device must outlive every call to send_text.
  explicit StatusChannel(vaudio::VirtualAudioBackend& device) : device_(device) {}
  bool send_text(std::string text) override {
    {
      // Sessions send from the runtime while the test thread reads, so all access takes this lock.
      // The three vectors grow together under it, and entry i of each describes the same event.
      std::lock_guard lock(mutex_);
      events_.push_back(Json::parse(text));
      // Counted at the moment of delivery: this is how a test can tell that playback was abandoned
      // before "failed" went out, not shortly after.
      open_streams_.push_back(device_.active_streams());
      // Moved last, because the parse above still needs the text.
      texts_.push_back(std::move(text));
    }
    // Notifies after the lock is released, so a woken waiter does not run straight into it.
    changed_.notify_all();
    return true;
  }
  std::vector<std::string> statuses() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e["status"]);
    return out;
  }
  // Needs at least one event, as back() on an empty vector is undefined; call it after wait_final
  // has returned true.
  Json last() const {
    std::lock_guard lock(mutex_);
    return events_.back();
  }
  // Like last(), needs at least one event.
  int streams_at_last() const {
    std::lock_guard lock(mutex_);
    return open_streams_.back();
  }
  // The peak over all statuses, or 0 when none has arrived.
  int most_streams_seen() const {
    std::lock_guard lock(mutex_);
    int most = 0;
    for (int n : open_streams_) most = std::max(most, n);
    return most;
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  // Looks only at the newest event, which is enough because no status follows a final one. Returns
  // false when the limit passes first.
  bool wait_final(std::chrono::milliseconds limit = 15s) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first sleep, so a final status that came earlier is not
    // missed.
    return changed_.wait_for(lock, limit, [&] {
      return !events_.empty() &&
             (events_.back()["status"] == "completed" || events_.back()["status"] == "failed");
    });
  }

 private:
  vaudio::VirtualAudioBackend& device_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Json> events_;
  std::vector<int> open_streams_;
  std::vector<std::string> texts_;
};

// Gives each test a new device with two outputs, and afterwards requires that both routes are free
// and that the service saw no violation. Backend and limits are global, so SetUp installs them
// anew each time.
class TtsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Called for its effect: the host and key must be in the environment before any command runs.
    service();
    device_ = std::make_shared<vaudio::VirtualAudioBackend>();
    for (const char* id : {kHeadphones, kCableInput}) {
      vaudio::VirtualEndpointSpec spec;
      spec.id = id;
      spec.friendly_name = id;
      spec.flow = vaudio::DataFlow::render;
      // At 24000 Hz in mono floats, one second of sound is 24000 samples or 96000 bytes, which the
      // size checks below build on.
      spec.mix_format = vaudio::float_mix_format(24000, 1);
      device_->add_endpoint(std::move(spec));
    }
    // Sessions play through this wrapper on the wall clock, while the tests look at device_ for
    // what was played.
    audio_ = std::make_shared<testing::RealTimeAudio>(device_);
    vaudio::install_backend(audio_);
    // Needed before every test, since the connect test shortens the first limit to 300 ms.
    set_tts_session_limits({std::chrono::milliseconds(2000), std::chrono::milliseconds(600)});
  }
  // Waits for both routes before the backend is taken away, so no session is left playing on it.
  void TearDown() override {
    EXPECT_TRUE(wait_lock_free("downlink"));
    EXPECT_TRUE(wait_lock_free("uplink"));
    EXPECT_TRUE(service().violations().empty());
    vaudio::install_backend(nullptr);
  }

  // Polls up to 300 times at 10 ms, about three seconds, which gives a session that has just sent
  // its final status time to let go of the lock.
  static bool wait_lock_free(const char* route) {
    for (int i = 0; i < 300; ++i) {
      if (playback_lock_for_route(route)->queued() == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::shared_ptr<StatusChannel> channel() { return std::make_shared<StatusChannel>(*device_); }

  // Starts a route's live command and blocks until it answers with a session id or an error, not
  // until the sentence is spoken. Must be called from the test thread, as waiting on the runtime's
  // own thread could hold up the command.
  CommandResult start(const std::string& route, Json request, EventChannelPtr channel) {
    testing::FakeApp app(std::nullopt);
    LogState log;
    CommandContext context{app, log};
    // The resolver returns the given channel for any value, so the string under "onEvent" has no
    // meaning of its own.
    CommandArgs args("doubao_tts_start_" + route + "_live",
                     Json{{"request", std::move(request)}, {"onEvent", "channel"}},
                     [channel](const Json&) -> Result<EventChannelPtr> { return channel; });
    // Any route other than "uplink" gets the downlink command.
    auto body = route == "uplink" ? doubao_tts_start_uplink_live : doubao_tts_start_downlink_live;
    // Captured by reference below, which holds because answer.get() keeps this frame alive until
    // the value is set.
    std::promise<CommandResult> done;
    auto answer = done.get_future();
    boost::asio::co_spawn(
        runtime::io(),
        [&done, body, context, args]() -> boost::asio::awaitable<void> {
          done.set_value(co_await body(context, args));
        },
        boost::asio::detached);
    return answer.get();
  }

  // Key and token both come from the name, so sentences stay distinct: "d" gives the token
  // "tts:d".
  Json downlink(const std::string& utterance) {
    Json r = testing::tts_request_json("downlink", kHeadphones);
    r["stableTranslation"]["utteranceKey"] = utterance;
    r["generationToken"] = "tts:" + utterance;
    return r;
  }

  // The tags of the utterances heard on `endpoint`, in the order heard, each once per run.
  std::vector<int> heard(const char* endpoint) {
    // Scripts speak samples of one constant value, the tag, so the played samples tell which
    // sentence they belong to. The samples 1000, 1000, 0, 1000, 2000 give {1000, 2000}, because
    // silence is skipped. Two overlapping sentences would make a tag appear again, as in {1000,
    // 2000, 1000}.
    const auto bytes = device_->played(endpoint);
    std::vector<int> tags;
    // The bound leaves out an incomplete sample at the end.
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      float sample;
      // Copied rather than cast, since the byte buffer need not be aligned for a float.
      std::memcpy(&sample, &bytes[i], 4);
      // Undoes the scaling to floats: 500 is played as 500/32768, and rounding brings back exactly
      // 500.
      const int tag = static_cast<int>(std::lround(sample * 32768.0f));
      if (tag != 0 && (tags.empty() || tags.back() != tag)) tags.push_back(tag);
    }
    return tags;
  }

  std::shared_ptr<vaudio::VirtualAudioBackend> device_;
  std::shared_ptr<testing::RealTimeAudio> audio_;
};

TEST_F(TtsSessionTest, SentencesOfOneRouteKeepTheirOrderAndNeverOverlap) {
  // The service's list holds the connections of earlier tests too, so this test's own begin at
  // this index.
  const std::size_t before = service().connections().size();
  service().set_scripts({speak(1000), speak(2000), speak(3000)});
  std::vector<std::shared_ptr<StatusChannel>> channels;
  std::vector<std::string> ids;
  // All three are started before any is waited for, so the later ones have to queue behind the
  // first.
  for (int i = 0; i < 3; ++i) {
    channels.push_back(channel());
    auto id = start("downlink", downlink("utt-" + std::to_string(i)), channels.back());
    ASSERT_TRUE(id.ok()) << id.error();
    ids.push_back(id->get<std::string>());
  }
  EXPECT_NE(ids[0], ids[1]);
  for (auto& c : channels) ASSERT_TRUE(c->wait_final());
  for (auto& c : channels) {
    // Comparing the whole list also rules out repeated statuses.
    EXPECT_EQ(c->statuses(), (std::vector<std::string>{"requested", "first_chunk", "buffered",
                                                       "playing", "completed"}));
  }
  // One entry per sentence in starting order, so none was mixed into another.
  EXPECT_EQ(heard(kHeadphones), (std::vector<int>{1000, 2000, 3000}));
  // Each connection carried its own session's frames, in protocol order, with the headers.
  auto connections = service().connections();
  ASSERT_EQ(connections.size(), before + 3);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& c = connections[before + i];
    EXPECT_EQ(c.target, "/api/v3/tts/bidirection");
    EXPECT_EQ(c.headers.at("X-Api-Key"), "tts-secret-key");
    EXPECT_EQ(c.headers.at("X-Api-Resource-Id"), "seed-tts-2.0");
    // The final status can reach the page before the service has recorded the last client frame,
    // so this waits for all five.
    ASSERT_TRUE(
        service().wait_until([&](const auto& all) { return all[before + i].frames.size() == 5; }));
    // Fetched again, because the copy taken above may be older than the last frame.
    const auto frames = service().connections()[before + i].frames;
    std::vector<std::uint32_t> events;
    for (const auto& f : frames) events.push_back(f.event);
    EXPECT_EQ(events, (std::vector<std::uint32_t>{1, 100, 200, 102, 2}));
    // The second frame carries the id that start() returned, which ties the connection to its
    // session.
    EXPECT_EQ(frames[1].session_id, ids[i]);
  }
  for (auto& c : channels) {
    for (const auto& t : c->texts()) EXPECT_EQ(t.find("tts-secret-key"), std::string::npos);
  }
}

TEST_F(TtsSessionTest, RoutesSpeakAtTheSameTime) {
  // Three chunks of 7200 samples make 21600 samples for each sentence.
  service().set_scripts({speak(11, 3, 7200), speak(22, 3, 7200)});
  auto down = channel();
  auto up = channel();
  // The profile names no device here; the uplink request names its output in a field of its own.
  Json uplink = testing::tts_request_json("uplink", nullptr);
  uplink["customerOutputDeviceId"] = kCableInput;
  ASSERT_TRUE(start("downlink", downlink("d"), down).ok());
  ASSERT_TRUE(start("uplink", uplink, up).ok());
  ASSERT_TRUE(down->wait_final());
  ASSERT_TRUE(up->wait_final());
  EXPECT_EQ(down->last()["status"], "completed");
  EXPECT_EQ(up->last()["status"], "completed");
  // The two connections take the scripts in the order they arrive, which is either.
  const auto on_cable = heard(kCableInput);
  const auto on_headphones = heard(kHeadphones);
  // One tag per output shows that neither route's speech strayed onto the other.
  ASSERT_EQ(on_cable.size(), 1u);
  ASSERT_EQ(on_headphones.size(), 1u);
  EXPECT_EQ(std::set<int>({on_cable[0], on_headphones[0]}), std::set<int>({11, 22}));
  // 0.9 s of speech each: played one after the other, no status would ever find both routes'
  // streams open. Counting streams holds however slowly a loaded machine runs the sentences.
  EXPECT_EQ(std::max(down->most_streams_seen(), up->most_streams_seen()), 2);
}

// One way for the service to fail, with the code and the start of the reason the page must get. A
// prefix is enough, since some reasons go on with details after it.
struct FailureCase {
  const char* name;
  FakeTtsScript script;
  std::string code;
  std::string reason_prefix;
};

TEST_F(TtsSessionTest, EveryFailureEndsWithOneFailedStatusAndFreesTheRoute) {
  // Waits for four of the client's frames and then answers, so the failures built on it strike
  // after the session has opened. The refused upgrade does without it.
  const FakeTtsScript opening = {wait_frames(4), send(full(150, "{}"))};
  // Appends to a copy, so the shared opening stays unchanged for the next case.
  auto with = [&](std::vector<FakeTtsStep> rest) {
    FakeTtsScript s = opening;
    s.insert(s.end(), rest.begin(), rest.end());
    return s;
  };
  const std::string chunk = send(audio(pcm(500, 2400))).bytes;
  // The last two cases carry the same JSON, one level too deep, with different results. In a
  // session failure it cannot be decoded and becomes a decoding error, while an error frame keeps
  // its remote code and quotes the text undecoded. In the Latin-1 cases each byte that is no UTF-8
  // turns into one U+FFFD and the text around it survives.
  const FailureCase cases[] = {
      {"finished before audio", with({send(full(152, "{}"))}), "TTS_TRANSPORT_NO_AUDIO",
       "session finished before first PCM"},
      {"closed after audio", with({send(chunk), send(chunk), close()}),
       "TTS_STREAM_CLOSED_BEFORE_FINISH", "stream closed after PCM before SessionFinished"},
      {"error frame after audio", with({send(chunk), send(error(45000001, R"({"m":"bad"})"))}),
       "TTS_REMOTE_ERROR", R"(code=45000001 payload={"m":"bad"})"},
      {"session refused", with({send(full(153, R"({"status_code":4})"))}), "TTS_REMOTE_FAILED",
       R"(event=153 payload={"status_code":4})"},
      {"empty audio frame", with({send(audio(""))}), "TTS_PCM_CHUNK_EMPTY",
       "audio frame without PCM"},
      {"odd-length audio", with({send(audio("abc"))}), "DOWNLINK_PLAYBACK_AUDIO_INVALID",
       "DOWNLINK_PLAYBACK_AUDIO_INVALID|"},
      {"malformed frame", with({send(std::string("\x21\x94\x10\x00\0\0\0\0", 8))}),
       "TTS_SERVER_FRAME_INVALID", "TTS_SERVER_FRAME_INVALID|invalid protocol header"},
      {"overflowing length",
       with({send(std::string("\x11\xB4\x10\x00\0\0\x01\x60\xFF\xFF\xFF\xFF", 12))}),
       "TTS_SERVER_FRAME_INVALID", "TTS_SERVER_FRAME_INVALID|truncated frame"},
      {"text message", with({send_text("nope")}), "TTS_WS_TEXT_ERROR", "nope"},
      {"silent service", with({hang()}), "TTS_WS_RECEIVE_FAILED", ""},
      // Texts of the service in Latin-1 reach the page, with U+FFFD for what is no UTF-8.
      {"upgrade refused with a Latin-1 reason",
       {reject(403, "Zugriff f\xFCr Schl\xFCssel")},
       "TTS_WS_CONNECT_FAILED",
       "the service refused the WebSocket upgrade with HTTP 403 Zugriff f\uFFFDr Schl\uFFFDssel"},
      {"error frame with a Latin-1 message",
       with({send(error(45000001, "Schl\xFCssel ung\xFCltig"))}), "TTS_REMOTE_ERROR",
       "code=45000001 payload={\"message\":\"Schl\uFFFDssel ung\uFFFDltig\"}"},
      {"session failure nested past the limit",
       with({send(full(153, testing::nested_json(kMaxPeerJsonDepth + 1)))}),
       "TTS_JSON_DECODE_FAILED", "TTS_JSON_DECODE_FAILED|"},
      {"error frame nested past the limit",
       with({send(error(45000001, testing::nested_json(kMaxPeerJsonDepth + 1)))}),
       "TTS_REMOTE_ERROR", R"(code=45000001 payload={"message":"{\"r\":[)"},
  };
  // One script per connection, in the order of the cases. Each case must connect exactly once, or
  // all later ones would run the wrong script.
  std::vector<FakeTtsScript> scripts;
  for (const auto& c : cases) scripts.push_back(c.script);
  scripts.push_back(speak(7));  // the route still speaks after all of them
  service().set_scripts(scripts);
  // Each case is awaited to its end before the next starts, which keeps scripts and cases in step.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = channel();
    ASSERT_TRUE(start("downlink", downlink(c.name), ch).ok());
    ASSERT_TRUE(ch->wait_final());
    const Json last = ch->last();
    EXPECT_EQ(last["status"], "failed");
    EXPECT_EQ(last["errorCode"], c.code);
    // rfind from position 0 finds the prefix only at the very start, so 0 means that the reason
    // begins with it.
    EXPECT_EQ(last["errorReason"].get<std::string>().rfind(c.reason_prefix, 0), 0u)
        << last["errorReason"];
    // Abandoned (or never opened) before "failed" went out.
    EXPECT_EQ(ch->streams_at_last(), 0);
    // The statuses between the first and the last depend on whether audio had arrived, so only the
    // ends are checked.
    const auto statuses = ch->statuses();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "failed"), 1);
    EXPECT_EQ(statuses.front(), "requested");
  }
  // Takes the last script; completing shows that the failures left nothing behind that blocks the
  // route.
  auto ch = channel();
  ASSERT_TRUE(start("downlink", downlink("after"), ch).ok());
  ASSERT_TRUE(ch->wait_final());
  EXPECT_EQ(ch->last()["status"], "completed");
}

TEST_F(TtsSessionTest, ConnectTimeLimitEndsTheSentence) {
  // The service never begins TLS, so only this shortened limit of 300 ms can end the attempt.
  set_tts_session_limits({std::chrono::milliseconds(300), std::chrono::milliseconds(600)});
  service().set_scripts({{hang_before_tls()}});
  auto ch = channel();
  ASSERT_TRUE(start("downlink", downlink("stalled"), ch).ok());
  // Waits less than the usual 15 s, so a limit that does not work shows up sooner.
  ASSERT_TRUE(ch->wait_final(5s));
  // "requested" goes out before the connection stands, and without audio nothing comes between it
  // and the failure.
  EXPECT_EQ(ch->statuses(), (std::vector<std::string>{"requested", "failed"}));
  EXPECT_EQ(ch->last()["errorCode"], "TTS_WS_CONNECT_FAILED");
}

// A lost page silences synthesis: the sentence speaking is cut off and the queued ones never
// connect; a sentence asked for afterwards belongs to the new page and is spoken.
TEST_F(TtsSessionTest, APageLossDropsQueuedSentencesAndCutsOffTheSpeakingOne) {
  const std::size_t before = service().connections().size();
  constexpr int kChunks = 40;  // four seconds of speech
  // The first script is long enough to be interrupted. The queued sentences must not use theirs,
  // so the sentence after the loss takes the second one.
  service().set_scripts({speak(500, kChunks, 2400), speak(600), speak(700)});
  std::vector<std::shared_ptr<StatusChannel>> channels;
  // The first sentence holds the route, and the other two wait behind it.
  for (int i = 0; i < 3; ++i) {
    channels.push_back(channel());
    ASSERT_TRUE(start("downlink", downlink("lost-" + std::to_string(i)), channels.back()).ok());
  }
  auto playing = [&] {
    const auto statuses = channels[0]->statuses();
    return std::find(statuses.begin(), statuses.end(), "playing") != statuses.end();
  };
  // Polls for up to about five seconds, because the loss has to strike while the first sentence is
  // audible.
  for (int i = 0; i < 500 && !playing(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(playing());

  // The page-lost stop.
  note_page_lost();
  // The loss is noted before the stop runs. The stop is a coroutine of the runtime, so its result
  // comes back through this promise, which get() keeps in scope until it is set.
  std::promise<Result<std::size_t>> stopped;
  boost::asio::co_spawn(
      runtime::io(),
      [&]() -> boost::asio::awaitable<void> {
        stopped.set_value(co_await stop_all_tts_live_streams());
      },
      boost::asio::detached);
  auto count = stopped.get_future().get();
  ASSERT_TRUE(count.ok());
  // Counts the speaking sentence and both queued ones.
  EXPECT_EQ(*count, 3u);

  // The sentence cut off still owes the page its final status.
  ASSERT_TRUE(channels[0]->wait_final(3s));
  EXPECT_EQ(channels[0]->last()["status"], "failed");
  EXPECT_TRUE(wait_lock_free("downlink"));
  // Measured once the route is free and again 500 ms later. Speech that went on would add about
  // 48000 bytes in that time.
  const std::size_t played = device_->played(kHeadphones).size();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(device_->played(kHeadphones).size(), played) << "speech went on behind the lost page";
  // The full sentence is 40 * 2400 * 4 = 384000 bytes, so less than 192000, or two seconds, must
  // have been played.
  EXPECT_LT(played, std::size_t{kChunks} * 2400 * 4 / 2) << "the sentence was not cut off";
  EXPECT_EQ(heard(kHeadphones), (std::vector<int>{500}));
  EXPECT_EQ(service().connections().size(), before + 1) << "a queued sentence connected";
  // Not even "requested" was sent, so a sentence still waiting for the route is dropped without a
  // word to the page.
  EXPECT_TRUE(channels[1]->statuses().empty());
  EXPECT_TRUE(channels[2]->statuses().empty());

  // Started after the loss, so it is not dropped with the old ones and runs to its end on the same
  // route.
  auto after = channel();
  ASSERT_TRUE(start("downlink", downlink("after-loss"), after).ok());
  ASSERT_TRUE(after->wait_final());
  EXPECT_EQ(after->last()["status"], "completed");
}

}  // namespace
}  // namespace kestrel
