// Translated speech and subtitles from the fake service to the page and the output devices.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <thread>

#include "ast/session_expectations.h"
#include "audio/playback/playback_stream.h"
#include "commands/ast/ast2_timing.h"
#include "platform/audio/platform_error.h"
#include "platform/audio/virtual/virtual_backend.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using testing::quick_timing;
using testing::RecordingChannel;
using testing::SessionRig;
using testing::started_id;
namespace fake = testing::fake;

// Turns the raw bytes the virtual device has played on an endpoint into a string, zero bytes
// included, so tests can compare them directly with the PCM strings they had the service send.
std::string played_text(SessionRig& rig, const char* endpoint) {
  auto played = rig.audio().device().played(endpoint);
  return std::string(played.begin(), played.end());
}

TEST(Ast2Speech, SentencePlaysOnTheRoutesOutputWithItsEventsAndStatuses) {
  // Declared before the rig because locals are destroyed in reverse order: the rig, and any
  // session still in it, goes first while the short timing is still in force. The other tests here
  // keep the same order.
  ScopedAst2TimingForTests timing(quick_timing());
  SessionRig rig;
  // The tone is sent in two parts cut at byte 4800, which is 1200 whole four-byte floats. A cut
  // inside a sample would have the chunk refused as an unsupported format.
  const std::string tone = fake::tone_f32(0.3);
  rig.service().set_default_script({fake::expect_start(), fake::started(), fake::wait_audio(1),
                                    fake::sentence_start(), fake::speech(""),
                                    fake::speech(tone.substr(0, 4800)),
                                    fake::speech(tone.substr(4800)), fake::sentence_end()});
  auto channel = std::make_shared<RecordingChannel>();
  const std::string id = started_id(rig.start(rig.uplink_config(), channel));
  // The third status is the sentence's last one, so after this wait the lists of events read below
  // are complete for the sentence.
  ASSERT_TRUE(channel->wait_for_type("tts.playback", 3, 5s));

  // The key ends in the sentence number. The first sentence start opens number 1, since 0 belongs
  // to audio that arrives before any start.
  const std::string key = "ast2:uplink:" + id + ":tts:1";
  auto first = channel->of_type("ast2.tts.first_audio");
  ASSERT_EQ(first.size(), 1u);  // once per sentence; the empty chunk counts for nothing
  EXPECT_EQ(first[0]["utteranceKey"], key);
  EXPECT_EQ(first[0]["generationToken"], key + ":token");
  // 4800 is the size of the first chunk that has data. Had the empty chunk been announced, this
  // would be 0.
  EXPECT_EQ(first[0]["bytes"], 4800);
  EXPECT_EQ(first[0]["audioFormat"], "pcm_f32le");
  EXPECT_EQ(first[0]["expectedPayloadFormat"], "pcm_f32le");
  EXPECT_EQ(first[0]["requestedAudioBits"], 32);
  // Two hex digits stand for one byte, so 32 digits show the first 16 bytes of the chunk.
  EXPECT_EQ(first[0]["headHex"].get<std::string>().size(), 32u);
  // The peak is an integer although the samples are floats, whose full scale is 1.0, so a value
  // above 7000 shows that it is reported on a larger scale.
  EXPECT_GT(first[0]["peak"].get<int>(), 7000);

  std::vector<std::string> statuses;
  for (const auto& e : channel->of_type("tts.playback")) {
    EXPECT_EQ(e["utteranceKey"], key);
    statuses.push_back(e["status"]);
  }
  // Fatal on a mismatch because the lines below index the second and third events.
  ASSERT_EQ(statuses, (std::vector<std::string>{"first_chunk", "playing", "completed"}));
  auto playing = channel->of_type("tts.playback")[1];
  // The latency belongs to the "playing" status alone: there both fields carry the same figure,
  // while "completed" leaves the first-chunk time null.
  EXPECT_EQ(playing["firstPcmChunkMs"], playing["audibleTotalLatencyMs"]);
  EXPECT_TRUE(channel->of_type("tts.playback")[2]["firstPcmChunkMs"].is_null());
  EXPECT_EQ(testing::only(channel->types(), {"ast2.tts.first_audio", "ast2.tts.playback_started",
                                             "ast2.tts.playback_completed"}),
            (std::vector<std::string>{"ast2.tts.first_audio", "ast2.tts.playback_started",
                                      "ast2.tts.playback_completed"}));

  // The uplink's speech went to the calling software's microphone, not to the operator.
  ASSERT_TRUE(testing::eventually(
      [&] { return played_text(rig, testing::kCableInput).size() >= tone.size(); }));
  // The wait above accepts more bytes than the tone has, so only that length is compared.
  EXPECT_EQ(played_text(rig, testing::kCableInput).substr(0, tone.size()), tone);
  EXPECT_TRUE(played_text(rig, testing::kOperatorHeadphones).empty());
  (void)rig.stop(id);
  testing::expect_ends_with(*channel, "ast2.session.closed");
}

// Covers three ways a fragment can join the text so far: it repeats all of it and adds to it, it
// overlaps its end, or it is new.
TEST(Ast2Speech, SubtitlesAreMergedIntoWholeSentences) {
  ScopedAst2TimingForTests timing(quick_timing());
  SessionRig rig;
  // Events 650, 651 and 652 give the source phases start, response and end. "Hello how are"
  // replaces "Hello"; "are you" shares "are" with the end of that text and adds only "you";
  // "today" shares nothing and is appended after a space. Events 653 and 655 carry the
  // translation, whose Chinese fragments are joined without a space.
  rig.service().set_default_script(
      {fake::expect_start(), fake::started(), fake::subtitle(650, "Hello", 0, 100),
       fake::subtitle(651, "Hello how are", 0, 500), fake::subtitle(651, "are you", 0, 700),
       fake::subtitle(652, "today", 0, 900), fake::subtitle(653, "你好"),
       fake::subtitle(655, "世界")});
  auto channel = std::make_shared<RecordingChannel>();
  const std::string id = started_id(rig.start(rig.downlink_config(), channel));
  // Both kinds are waited for by count, since the checks below index translation 1 and source 3.
  ASSERT_TRUE(channel->wait_for_type("ast2.subtitle.translation", 2, 5s));
  ASSERT_TRUE(channel->wait_for_type("ast2.subtitle.source", 4, 5s));
  std::vector<std::pair<std::string, std::string>> source;
  for (const auto& e : channel->of_type("ast2.subtitle.source")) {
    source.emplace_back(e["phase"], e["text"]);
    // All four events carry the same key, which is how the page can tell that they update one
    // subtitle and are not four separate ones.
    EXPECT_EQ(e["utteranceKey"], "ast2:downlink:" + id + ":subtitle:1");
  }
  EXPECT_EQ(source,
            (std::vector<std::pair<std::string, std::string>>{{"start", "Hello"},
                                                              {"response", "Hello how are"},
                                                              {"response", "Hello how are you"},
                                                              {"end", "Hello how are you today"}}));
  auto translation = channel->of_type("ast2.subtitle.translation");
  EXPECT_EQ(translation[1]["text"], "你好世界");
  EXPECT_EQ(translation[1]["translatedText"], "你好世界");
  // The end time comes from the last fragment, 900, not from an earlier one such as 500 or 700.
  EXPECT_EQ(channel->of_type("ast2.subtitle.source")[3]["endTime"], 900);
  (void)rig.stop(id);
}

// The fake service's demonstration mode, which manual runs of the program talk to.
TEST(Ast2Speech, DemonstrationServiceAnswersEveryTenthChunk) {
  ScopedAst2TimingForTests timing(quick_timing());
  SessionRig rig;
  testing::FakeScript demo = fake::ready();
  demo.push_back(fake::demo());
  rig.service().set_default_script(demo);
  auto channel = std::make_shared<RecordingChannel>();
  const std::string id = started_id(rig.start(rig.downlink_config(), channel));
  // With a chunk every 200 ms the tenth is sent after about 2 seconds, so the 6 second limit
  // leaves room for the answer to be spoken as well.
  ASSERT_TRUE(channel->wait_for_type("ast2.tts.playback_completed", 1, 6s));
  auto translations = channel->of_type("ast2.subtitle.translation");
  // One answer gives two translation events, the second of them closing the sentence. Another
  // answer would need ten more chunks.
  ASSERT_EQ(translations.size(), 2u);
  EXPECT_EQ(translations[1]["text"], "你好，第1句");
  EXPECT_EQ(translations[1]["phase"], "end");
  EXPECT_GE(channel->of_type("ast2.audio_sent").size(), 10u);
  (void)rig.stop(id);
}

// What a bad message or a broken speech stream does once the transport is ready: the transport
// is lost and replaced, and a sentence whose first audio was announced is reported failed.
TEST(Ast2Speech, ReceiveLoopEndings) {
  struct Case {
    const char* what;
    // Steps the service plays on the first connection once its session is ready.
    testing::FakeScript after_ready;
    // Only the beginning of the expected error, so detail that follows it may vary.
    std::string error;
    // Expected "tts.playback" statuses in order; empty where the transport is lost before any
    // audio arrives, as there is then no sentence to report failed.
    std::vector<std::string> statuses;
  };
  // 64 bytes, a whole number of four-byte floats, so the length alone would pass and only the
  // header gives the chunk away as wave data.
  const std::string riff = "RIFF" + std::string(60, '\0');
  // The two format cases never reach "playing" because their first chunk is refused, whereas the
  // dropped connection had already played valid audio. Six bytes are one and a half floats. In the
  // service failure, event 999 and the text frame must be passed over without ending the session,
  // and " denied " is reported without its spaces.
  const Case cases[] = {
      {"wave data where float PCM was asked for",
       {fake::sentence_start(), fake::speech(riff)},
       "AST2_TTS_AUDIO_FORMAT_UNSUPPORTED|expected pcm_f32le target audio but received wav",
       {"first_chunk", "failed"}},
      {"a chunk that is no whole float sample",
       {fake::sentence_start(), fake::speech(std::string(6, '\1'))},
       "AST2_TTS_AUDIO_FORMAT_UNSUPPORTED|expected pcm_f32le target audio but received unknown",
       {"first_chunk", "failed"}},
      {"connection dropped mid-sentence",
       {fake::sentence_start(), fake::speech(fake::tone_f32(0.05)), fake::drop()},
       "websocket read ended",
       {"first_chunk", "playing", "failed"}},
      {"service fails the session",
       {fake::event(999), fake::text("note"), fake::failed(403, " denied ")},
       "denied|status_code=403",
       {}},
      {"close frame", {fake::close()}, "websocket closed", {}},
      {"undecodable message",
       {fake::raw(std::string("\x22\x05", 2))},
       "AST2_PROTO_DECODE_FAILED|",
       {}},
  };
  ScopedAst2TimingForTests timing(quick_timing());
  for (const auto& c : cases) {
    SessionRig rig;
    testing::FakeScript first = fake::ready();
    first.insert(first.end(), c.after_ready.begin(), c.after_ready.end());
    // Given as a list with one entry, for the first connection only. As the default script it
    // would also break the replacement connection, and the single error expected below would not
    // hold.
    rig.service().set_scripts({first});
    auto channel = std::make_shared<RecordingChannel>();
    const std::string id = started_id(rig.start(rig.uplink_config(), channel));
    // The replacement connection comes after the loss has been handled, so by now the error and
    // any failed sentence have been reported.
    ASSERT_TRUE(channel->wait_for_type("ast2.session.reconnected", 1, 5s)) << c.what;
    auto errors = channel->of_type("ast2.session.error");
    ASSERT_EQ(errors.size(), 1u) << c.what;
    // The stage sets a loss after ready apart from an attempt that failed while connecting.
    EXPECT_EQ(errors[0]["stage"], "transport_lost") << c.what;
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // test.
    EXPECT_EQ(errors[0]["error"].get<std::string>().rfind(c.error, 0), 0u)
        << c.what << ": " << errors[0]["error"];
    std::vector<std::string> statuses;
    for (const auto& e : channel->of_type("tts.playback")) statuses.push_back(e["status"]);
    EXPECT_EQ(statuses, c.statuses) << c.what;
    // The last status in each non-empty list is "failed", so the last event is the one to inspect.
    // With an empty list there may be no event for back() to return.
    if (!c.statuses.empty()) {
      auto failed = channel->of_type("tts.playback").back();
      EXPECT_EQ(failed["utteranceKey"], "ast2:uplink:" + id + ":tts:1") << c.what;
      EXPECT_FALSE(failed["errorCode"].is_null()) << c.what;
    }
    (void)rig.stop(id);
    testing::expect_ends_with(*channel, "ast2.session.closed");
  }
}

// Headphones unplugged mid-call: each sentence that cannot open the device fails on its own, the
// connection stays, and speech comes back with the next sentence once the device opens again.
TEST(Ast2Speech, AnOutputDeviceThatFailsFailsItsSentencesNotTheCall) {
  ScopedAst2TimingForTests timing(quick_timing());
  SessionRig rig;
  const std::string tone = fake::tone_f32(0.2);
  // Waiting for one uploaded chunk holds the first sentence back, because the faults below can be
  // placed only after the capture has opened and must be there before the speech opens its stream.
  testing::FakeScript script = {fake::expect_start(), fake::started(), fake::wait_audio(1)};
  // Three chunks in the first sentence show that a failed sentence does not try the device again
  // for its remaining chunks: a second try would use up the fault meant for sentence 2, which
  // would then play.
  for (int chunks : {3, 1, 2}) {  // the device is gone for the first two sentences
    script.push_back(fake::sentence_start());
    for (int i = 0; i < chunks; ++i) script.push_back(fake::speech(tone));
    script.push_back(fake::sentence_end());
  }
  rig.service().set_scripts({script});
  auto channel = std::make_shared<RecordingChannel>();
  const std::string id = started_id(rig.start(rig.downlink_config(), channel));
  ASSERT_TRUE(channel->wait_for_type("ast2.session.ready"));
  // The capture is open by now: the next two stream openings are the speech's.
  auto& device = rig.audio().device();
  // Faults are placed by call number counted from 0, so the number of calls made so far is the
  // index of the next one. After one call, for example, the faults land on calls 1 and 2.
  const std::uint64_t opened = device.calls(platform::audio::Step::initialize);
  const platform::audio::Fault unplugged{{platform::audio::kCodeDeviceRemoved, "unplugged"}};
  device.inject(platform::audio::Step::initialize, opened, unplugged);
  device.inject(platform::audio::Step::initialize, opened + 1, unplugged);
  // Waits for a "completed" status and not for a number of events, since the failed sentences send
  // "tts.playback" too and only the third one completes.
  ASSERT_TRUE(channel->wait_until(
      [](const std::vector<Json>& events) {
        for (const auto& e : events) {
          if (e.value("type", "") == "tts.playback" && e.value("status", "") == "completed") {
            return true;
          }
        }
        return false;
      },
      5s));

  std::map<std::string, std::vector<std::string>> statuses;  // by sentence
  for (const auto& e : channel->of_type("tts.playback")) {
    std::string key = e["utteranceKey"];
    // The last character of the key is the whole sentence number as long as it has one digit,
    // which holds for the three sentences here.
    statuses[key.substr(key.size() - 1)].push_back(e["status"]);
    if (e["status"] == "failed") {
      // The failure is reported under the step that met it, appending PCM, because the stream is
      // opened when a sentence's first chunk arrives.
      EXPECT_EQ(e["errorCode"], "playback_append");
      EXPECT_FALSE(e["errorReason"].get<std::string>().empty());
    }
  }
  using Statuses = std::vector<std::string>;
  EXPECT_EQ(statuses["1"], (Statuses{"first_chunk", "failed"}));
  EXPECT_EQ(statuses["2"], (Statuses{"first_chunk", "failed"}));
  EXPECT_EQ(statuses["3"], (Statuses{"first_chunk", "playing", "completed"}));
  // Only the last sentence was heard, whole.
  EXPECT_TRUE(testing::eventually(
      [&] { return played_text(rig, testing::kOperatorHeadphones).size() >= 2 * tone.size(); }));
  // An exact size, because the first two sentences sent four more tones and none of their bytes
  // may turn up here, not even late.
  EXPECT_EQ(played_text(rig, testing::kOperatorHeadphones).size(), 2 * tone.size());

  // The call went on on its one connection throughout.
  EXPECT_EQ(rig.service().connection_count(), 1u);
  // A device fault shows only in the sentence's own status. A session error or a reconnect would
  // mean it had been taken for a lost transport.
  EXPECT_TRUE(channel->of_type("ast2.session.error").empty());
  EXPECT_TRUE(channel->of_type("ast2.session.reconnecting").empty());
  (void)rig.stop(id);
  testing::expect_ends_with(*channel, "ast2.session.closed");
}

TEST(Ast2Speech, SentenceEdges) {
  ScopedAst2TimingForTests timing(quick_timing());
  SessionRig rig;
  const std::string chunk = fake::tone_f32(0.04);
  // Audio and sentence ends arrive out of their usual places here. None of it may end the session
  // or be dropped: each end is answered with a completion, even a repeated one or one without
  // audio.
  rig.service().set_default_script({fake::expect_start(), fake::started(),
                                    fake::speech(chunk),     // before any sentence start: key 0
                                    fake::sentence_end(),    // completes sentence 0
                                    fake::speech(chunk),     // after its end: key 0, quietly
                                    fake::sentence_end(),    // completed again
                                    fake::sentence_start(),  // sentence 1
                                    fake::sentence_end()});  // no audio, still completed
  auto channel = std::make_shared<RecordingChannel>();
  const std::string id = started_id(rig.start(rig.uplink_config(), channel));
  // Five statuses are due: first_chunk, playing and completed for sentence 0, completed again for
  // its second end, and completed for sentence 1.
  ASSERT_TRUE(channel->wait_for_type("tts.playback", 5, 5s));
  std::vector<std::string> seen;
  for (const auto& e : channel->events()) {
    std::string type = e["type"];
    if (type == "tts.playback") type += ":" + e["status"].get<std::string>();
    // Filters by type before reading the key, as session events need not have one. What remains
    // becomes a short form such as "tts.playback:completed@1".
    if (type.rfind("ast2.tts", 0) == 0 || type.rfind("tts.playback", 0) == 0) {
      std::string key = e["utteranceKey"];
      seen.push_back(type + "@" + key.substr(key.size() - 1));
    }
  }
  // Each "ast2.tts" event comes just before the "tts.playback" status that matches it. The late
  // chunk of sentence 0 adds no second first_audio or playing entry.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "ast2.tts.first_audio@0", "tts.playback:first_chunk@0",
                      "ast2.tts.playback_started@0", "tts.playback:playing@0",
                      "ast2.tts.playback_completed@0", "tts.playback:completed@0",
                      "ast2.tts.playback_completed@0", "tts.playback:completed@0",
                      "ast2.tts.playback_completed@1", "tts.playback:completed@1"}));
  // Both chunks of sentence 0 were played.
  EXPECT_TRUE(testing::eventually(
      [&] { return played_text(rig, testing::kCableInput).size() >= 2 * chunk.size(); }));
  (void)rig.stop(id);
}

// One route's speech plays at the device's pace while both routes keep uploading.
TEST(Ast2Speech, SpeechNeverHoldsUpTheUploads) {
  ScopedAst2TimingForTests timing(quick_timing());
  SessionRig rig;
  const std::string tone = fake::tone_f32(2.0);
  testing::FakeScript speaking = {fake::expect_start(), fake::started(), fake::wait_audio(1),
                                  fake::sentence_start()};
  // 9600 bytes are 2400 whole floats, so no chunk is refused for a split sample. substr stops at
  // the end of the tone, so the last piece may be shorter.
  for (std::size_t at = 0; at < tone.size(); at += 9600) {
    speaking.push_back(fake::speech(tone.substr(at, 9600)));
  }
  speaking.push_back(fake::sentence_end());
  // As the default script it is played on both routes' connections, so both have speech to receive
  // while they upload.
  rig.service().set_default_script(speaking);
  auto up = std::make_shared<RecordingChannel>();
  auto down = std::make_shared<RecordingChannel>();
  const std::string up_id = started_id(rig.start(rig.uplink_config(), up));
  const std::string down_id = started_id(rig.start(rig.downlink_config(), down));
  ASSERT_TRUE(down->wait_for_type("ast2.tts.playback_started", 1, 5s));
  // The clock is read after the event has been seen, so the measured span can be a little under 2
  // seconds. The 1500 ms bound allows for that and still fails if the speech is swallowed at once.
  const auto speech_began = std::chrono::steady_clock::now();
  ASSERT_TRUE(down->wait_for_type("ast2.tts.playback_completed", 1, 6s));
  const auto speech_ended = std::chrono::steady_clock::now();
  // The two seconds of speech took about two seconds to play...
  EXPECT_GT(speech_ended - speech_began, 1500ms);
  // ...and meanwhile each route's capture kept reaching the service (a chunk every 200 ms).
  for (const auto& connection : rig.service().connections()) {
    std::size_t during = 0;
    for (const auto& r : connection.requests) {
      // Adds 1 for each audio request, event 200, received strictly inside the speech window. Two
      // seconds at one chunk per 200 ms give about ten, so requiring five leaves room for a slow
      // machine.
      during +=
          r.request.event() == 200 && r.received_at > speech_began && r.received_at < speech_ended;
    }
    EXPECT_GE(during, 5u) << "audio requests while speech played";
  }
  (void)rig.stop_all();
  testing::expect_ends_with(*down, "ast2.session.closed");
  testing::expect_ends_with(*up, "ast2.session.closed");
}

// The customer's voice played on the call's output reaches the service through its loopback.
TEST(Ast2Speech, DownlinkLoopbackCapturesWhatTheCallPlays) {
  ScopedAst2TimingForTests timing(quick_timing());
  SessionRig rig;
  auto channel = std::make_shared<RecordingChannel>();
  const std::string id = started_id(rig.start(rig.downlink_loopback_config(), channel));
  // The capture has to be running before the voice starts, as a loopback hears only what is played
  // while it is open.
  ASSERT_TRUE(channel->wait_for_type("ast2.session.ready"));
  std::thread call([] {
    // One handle serves all the appends, so the pieces continue a single playback until
    // finish_playback ends it.
    PlaybackHandle handle;
    PlaybackRequest request = downlink_playback_request(testing::kCustomerCallOutput);
    request.format = "pcm_f32le";
    const std::string voice = fake::tone_f32(1.5, 0.5f);
    for (std::size_t at = 0; at < voice.size(); at += 9600) {
      // A named string, because the span below only points at its bytes and they must outlive the
      // call.
      std::string piece = voice.substr(at, 9600);
      (void)append_playback_pcm(
          handle, request,
          std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
    }
    (void)finish_playback(handle);
  });
  // Joined before the assertion below, which can return from the test early: destroying a thread
  // that is still joinable terminates the program.
  call.join();
  ASSERT_TRUE(channel->wait_until([](const auto& events) {
    for (const auto& e : events) {
      // The type is tested first because other events need not have a peak. Chunks sent before the
      // voice began hold no speech, so the wait looks for one loud enough to have come from the
      // call.
      if (e.value("type", "") == "ast2.audio_sent" && e["peak"].template get<int>() > 10000) {
        return true;
      }
    }
    return false;
  }));
  (void)rig.stop(id);
  testing::expect_ends_with(*channel, "ast2.session.closed");
}

}  // namespace
}  // namespace kestrel
