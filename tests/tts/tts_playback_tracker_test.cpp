// The statuses one speech session sends: each once, none after the end, stale tokens ignored.
#include "commands/tts/tts_playback_tracker.h"

#include <gtest/gtest.h>

#include "commands/tts/tts_log.h"

namespace kestrel {
namespace {

// Feeds playback updates to a tracker built from a fixed request and compares the status JSON that
// comes out, then checks error codes and log lines. emit_tts_playback_status applies an update and
// sends the resulting event through a channel, while apply_tts_playback_update only returns it.
// Recording keeps each text yet reports every send as failed, so the tests also show that an
// undeliverable status is no error for the tracker. statuses() turns the kept texts back into the
// order in which they were sent.
struct Recording : EventChannel {
  bool send_text(std::string text) override {
    texts.push_back(std::move(text));
    return false;  // the page is gone: the session must not care
  }
  std::vector<std::string> texts;
};

// Every request shares the token "tok", so updates carrying "other" or "older" are stale for its
// tracker.
PreparedTtsRequest request(std::string route = "downlink") {
  PreparedTtsRequest r;
  r.route = std::move(route);
  r.utterance_key = "utt-1";
  r.generation_token = "tok";
  r.api_key = "secret-key";
  return r;
}

std::vector<std::string> statuses(const Recording& channel) {
  std::vector<std::string> out;
  for (const auto& t : channel.texts) out.push_back(Json::parse(t)["status"]);
  return out;
}

TEST(TtsPlaybackTracker, TimelineOfOneSentence) {
  auto tracker = new_tts_playback_tracker(request());
  ASSERT_TRUE(tracker.ok());
  Recording channel;
  using namespace tts_update;
  // Eleven updates give five statuses: the second chunk, append and playing repeat a status
  // already sent, "other" is stale, and nothing follows the first Completed.
  const TtsPlaybackUpdate updates[] = {
      tts_update::Status{"tok", "requested"},
      PcmReceived{"tok", 40, 480},
      PcmReceived{"tok", 60, 480},
      PcmAppended{"tok", 40, 480},
      Playing{"tok", 40},
      PcmAppended{"tok", 60, 480},
      Playing{"tok", 60},
      PcmReceived{"other", 1, 2},
      Completed{"tok"},
      Failed{"tok", "X", "late"},
      Completed{"tok"},
  };
  // A dropped update is still ok, just without an event, so this assertion holds for all of them.
  for (const auto& u : updates) {
    auto event = emit_tts_playback_status(*tracker, u, channel);
    ASSERT_TRUE(event.ok()) << event.error();
  }
  EXPECT_EQ(statuses(channel), (std::vector<std::string>{"requested", "first_chunk", "buffered",
                                                         "playing", "completed"}));
  // Index 1 follows "requested". No append has happened yet, hence the null.
  const Json first_chunk = Json::parse(channel.texts[1]);
  EXPECT_EQ(first_chunk["firstPcmChunkMs"], 40);
  EXPECT_TRUE(first_chunk["firstPcmAppendMs"].is_null());
  // The latency stays at the first Playing, 40, and the later 60 does not replace it.
  const Json completed = Json::parse(channel.texts.back());
  EXPECT_EQ(completed["audibleTotalLatencyMs"], 40);
  // Counts the chunks at 40 and 60, though the second sent no status; the stale one is left out.
  EXPECT_EQ(tracker->chunks_received, 2u);
  // The ten keys, in the record's order, and never the key.
  EXPECT_EQ(channel.texts[0].rfind(R"({"type":"tts.playback","route":"downlink",)", 0), 0u);
  for (const auto& t : channel.texts) EXPECT_EQ(t.find("secret-key"), std::string::npos);
}

TEST(TtsPlaybackTracker, FailureAndEdgeCases) {
  auto tracker = new_tts_playback_tracker(request());
  ASSERT_TRUE(tracker.ok());
  Recording channel;
  // A stale failure changes nothing.
  ASSERT_TRUE(report_tts_failure(*tracker, 5, "X", "y", channel).ok());
  // This update has a foreign token and also comes after the end; it yields ok with an empty
  // optional.
  auto stale =
      emit_tts_playback_status(*tracker, tts_update::Failed{"older", "OLD", "stale"}, channel);
  ASSERT_TRUE(stale.ok());
  EXPECT_FALSE(*stale);
  EXPECT_EQ(statuses(channel), (std::vector<std::string>{"failed"}));

  auto fresh = new_tts_playback_tracker(request());
  // A chunk of size zero is an error, but it does not end the session: the next update is
  // accepted.
  auto empty = apply_tts_playback_update(*fresh, tts_update::PcmReceived{"tok", 1, 0});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "TTS_PCM_CHUNK_EMPTY");
  // Playing needs no earlier chunk or append; the missing append time simply stays unset.
  auto playing = apply_tts_playback_update(*fresh, tts_update::Playing{"tok", 9});
  ASSERT_TRUE(playing.ok() && *playing);
  EXPECT_EQ((*playing)->audible_total_latency_ms, 9u);
  EXPECT_FALSE((*playing)->first_pcm_append_ms);

  // A reason of blanks only is stored as absent, and the failure is still reported.
  auto blank_reason = report_tts_failure(*fresh, 3, "CODE", "  ", channel);
  ASSERT_TRUE(blank_reason.ok() && *blank_reason);
  EXPECT_FALSE((*blank_reason)->error_reason);

  PreparedTtsRequest blank = request();
  blank.utterance_key = " ";
  EXPECT_EQ(new_tts_playback_tracker(blank).error(), "PLAYBACK_UTTERANCE_KEY_REQUIRED");
}

TEST(TtsLog, LinesAndCodes) {
  // Only the exact route "uplink" selects the uplink prefix. The trailing blank therefore gives
  // the downlink prefix, and is printed as it stands.
  auto context = formal_log_context(request("uplink "));
  EXPECT_EQ(formal_tts_log_line(context, "requested", {{"elapsedMs", "7"}}),
            "[formal-downlink-tts] requested route=uplink  playbackDeviceId=none key=utt-1 "
            "token=tok elapsedMs=7");
  EXPECT_EQ(formal_tts_log_line(formal_log_context(request("uplink")), "x").substr(0, 19),
            "[formal-uplink-tts]");
  // The code is the trimmed text before the bar, or the whole trimmed text without one; if nothing
  // is left, the fallback is used.
  struct {
    const char* text;
    const char* code;
  } cases[] = {{"UPLINK_PLAYBACK_AUDIO_INVALID|odd", "UPLINK_PLAYBACK_AUDIO_INVALID"},
               {"  |detail", "FALLBACK"},
               {" BARE ", "BARE"},
               {"", "FALLBACK"}};
  for (const auto& c : cases) EXPECT_EQ(tts_error_code_of(c.text, "FALLBACK"), c.code) << c.text;

  PlaybackStatusEvent event;
  event.route = "downlink";
  event.utterance_key = "u";
  event.generation_token = "t";
  event.status = "failed";
  event.first_pcm_chunk_ms = 12;
  event.error_code = "C";
  // Quotes and the newline must come out escaped, which keeps the event on one log line.
  event.error_reason = "say \"no\"\n";
  EXPECT_EQ(
      tts_playback_status_line(event),
      "[doubao-tts] tts.playback route=downlink utteranceKey=u generationToken=t "
      "status=failed firstPcmChunkMs=Some(12) firstPcmAppendMs=None "
      "audibleTotalLatencyMs=None errorCode=Some(\"C\") errorReason=Some(\"say \\\"no\\\"\\n\")");
}

}  // namespace
}  // namespace kestrel
