// A session's life through the commands, the in-memory devices and the fake service: start, audio
// upload, renewal, reconnects with backoff, failure and stop.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ast/session_expectations.h"
#include "ast/trusted_authority.h"
#include "commands/ast/ast2_audio_sink.h"
#include "commands/ast/ast2_session_registry.h"
#include "commands/ast/ast2_timing.h"
#include "lib/utf8.h"
#include "logging/console.h"
#include "logging/session_log.h"
#include "net/secure_websocket.h"
#include "support/temp_dir.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using testing::quick_timing;
using testing::RecordingChannel;
using testing::SessionRig;
using testing::started_id;
namespace fake = testing::fake;

// Lower-case hyphenated version 4 UUID text.
bool is_v4_uuid(const std::string& id) {
  // Checked first, so the fixed positions read below, up to index 23, lie inside the string. A
  // shorter or empty id ends here.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // The hyphens split the text into groups of 8, 4, 4, 4 and 12 digits, which puts them at 8,
    // 13, 18 and 23. Upper-case digits are refused by the other branch.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 opens the third group and holds the version. Index 19 opens the fourth and holds the
  // variant, whose top two bits must be 10, leaving only 8, 9, a and b.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// Compares three views of one upload: the events the page got, the requests the service recorded
// and the registry. The comparison is made after the stop, when the closing event has arrived and
// the lists can be read at leisure.
TEST(Ast2Session, AnswersAtOnceThenCarriesEveryChunkInOrderOnce) {
  // Declared before the rig, so it is destroyed after it: the short timing stays in force while
  // the rig and its sessions are taken down.
  ScopedAst2TimingForTests timing(quick_timing());
  SessionRig rig;
  auto channel = std::make_shared<RecordingChannel>();
  const std::string id = started_id(rig.start(rig.uplink_config(), channel));
  ASSERT_TRUE(is_v4_uuid(id)) << id;
  // The answer comes before any connection.
  EXPECT_EQ(channel->types(), std::vector<std::string>{"ast2.session.connecting"});
  auto connecting = channel->events()[0];
  EXPECT_EQ(connecting["sessionId"], id);
  EXPECT_EQ(connecting["targetAudioRate"], 24000);
  EXPECT_EQ(connecting["targetAudioBits"], 32);
  EXPECT_EQ(connecting["targetAudioFormat"], "pcm");

  // The list is empty until the service has seen a connection, so the predicate tests that before
  // it looks at the first one.
  ASSERT_TRUE(rig.service().wait_until(
      [](const auto& c) { return !c.empty() && c[0].count_events(200) >= 8; }));
  EXPECT_EQ(rig.stop(id)->dump(), "null");
  testing::expect_ends_with(*channel, "ast2.session.closed");

  auto types = channel->types();
  // Audio events fall between these four in numbers that vary from run to run, so the other types
  // are left out and only the relative order of the four is compared.
  EXPECT_EQ(testing::only(types, {"ast2.session.connecting", "ast2.session.connected",
                                  "ast2.session.ready", "ast2.session.closed"}),
            (std::vector<std::string>{"ast2.session.connecting", "ast2.session.connected",
                                      "ast2.session.ready", "ast2.session.closed"}));
  // What the page was told went out is what the service received, in capture order, once each.
  auto connection = rig.service().connection(0);
  std::vector<int> received = testing::audio_numbers(connection);
  std::vector<int> reported;
  for (const auto& e : channel->of_type("ast2.audio_sent")) {
    // Adding 8 before dividing by 16 rounds to the nearest chunk number. Peaks from 40 to 55 all
    // give 3, so a small conversion error around 48 does no harm.
    reported.push_back((e["peak"].get<int>() + 8) / 16);
    EXPECT_EQ(e["bytes"], 6400);
    // The id in the event must be the one the service found in the connection's own first request,
    // which ties each report to this transport.
    EXPECT_EQ(e["doubaoSessionId"], connection.requests[0].request.request_meta().session_id());
  }
  ASSERT_GE(received.size(), 8u);
  // The page may have been told of more chunks than the service recorded before the stop. Only the
  // leading reports are compared, and this check keeps that range within the vector.
  ASSERT_GE(reported.size(), received.size());
  EXPECT_EQ(received, std::vector<int>(reported.begin(), reported.begin() + received.size()));
  for (std::size_t i = 1; i < received.size(); ++i) {
    // Each number must be exactly one above the last, so a gap, a repeat and a swap all fail. The
    // first number is left open.
    EXPECT_EQ(received[i], received[i - 1] + 1) << "chunk " << i;
  }
  EXPECT_EQ(connection.headers["X-Api-Key"], "test-key");
  EXPECT_EQ(connection.headers["X-Api-Resource-Id"], "volc.service_type.10053");
  EXPECT_TRUE(rig.service().violations().empty()) << rig.service().violations().front();
  EXPECT_FALSE(Ast2SessionRegistry::instance().contains(id));
}

// Each connection plays one scripted talk, so every count below splits evenly between the old
// transport and the new: two source subtitles and one finished sentence apiece.
TEST(Ast2Session, RenewalReplacesTheTransportAndKeepsCounting) {
  Ast2Timing t = quick_timing();
  // Short enough for a renewal to fall inside the waits below, which allow five seconds each.
  t.renewal = 900ms;
  ScopedAst2TimingForTests timing(t);
  SessionRig rig;
  // The script waits for one chunk of audio before it speaks, so its subtitles and speech come
  // only once the upload over that connection works.
  auto talk = [](const std::string& word) {
    return testing::FakeScript{fake::expect_start(),
                               fake::started(),
                               fake::wait_audio(1),
                               fake::subtitle(650, word),
                               fake::subtitle(652, word),
                               fake::sentence_start(),
                               fake::speech(fake::tone_f32(0.1)),
                               fake::sentence_end()};
  };
  // Scripts are handed out by connection: the first transport hears one word and its replacement
  // the other.
  rig.service().set_scripts({talk("first"), talk("second")});
  auto channel = std::make_shared<RecordingChannel>();
  const std::string id = started_id(rig.start(rig.uplink_config(), channel));
  ASSERT_TRUE(channel->wait_for_type("ast2.session.reconnected", 1, 5s));
  // The second completed playback can only come from the second script. Waiting for it means the
  // events of both talks have arrived before they are counted.
  ASSERT_TRUE(channel->wait_for_type("ast2.tts.playback_completed", 2, 5s));
  EXPECT_TRUE(Ast2SessionRegistry::instance().contains(id));

  auto reconnecting = channel->of_type("ast2.session.reconnecting");
  ASSERT_GE(reconnecting.size(), 1u);
  EXPECT_EQ(reconnecting[0]["attempt"], 1);
  // The reconnecting event still carries the number of the transport being replaced, 1. The
  // reconnected event carries that of its successor, 2.
  EXPECT_EQ(reconnecting[0]["transportGeneration"], 1);
  EXPECT_EQ(channel->of_type("ast2.session.reconnected")[0]["transportGeneration"], 2);
  // A planned renewal goes through the reconnect events but must not be reported to the page as a
  // fault.
  EXPECT_TRUE(channel->of_type("ast2.session.error").empty());

  // Segment numbers and sentence keys go on across the renewal instead of starting again.
  auto subtitles = channel->of_type("ast2.subtitle.source");
  // Entries 0 and 1 come from the first connection, 2 and 3 from the second. The checks look at
  // the last entry of each pair, and had the counter restarted, entry 3 would show segment 1
  // again.
  ASSERT_EQ(subtitles.size(), 4u);
  EXPECT_EQ(subtitles[1]["segmentIndex"], 1);
  EXPECT_EQ(subtitles[3]["segmentIndex"], 2);
  EXPECT_EQ(subtitles[3]["utteranceKey"], "ast2:uplink:" + id + ":subtitle:2");
  auto completed = channel->of_type("ast2.tts.playback_completed");
  EXPECT_EQ(completed[0]["utteranceKey"], "ast2:uplink:" + id + ":tts:1");
  EXPECT_EQ(completed[1]["utteranceKey"], "ast2:uplink:" + id + ":tts:2");

  // Audio goes on over the new connection, with its own ids.
  ASSERT_TRUE(rig.service().wait_until(
      [](const auto& c) { return c.size() >= 2 && c[1].count_events(200) >= 2; }, 5s));
  auto first = rig.service().connection(0);
  auto second = rig.service().connection(1);
  EXPECT_NE(first.headers["X-Api-Connect-Id"], second.headers["X-Api-Connect-Id"]);
  // The old connection need not be gone when the new one is announced, so its end is waited for
  // rather than read once.
  EXPECT_TRUE(rig.service().wait_until([](const auto& c) { return c[0].ended; }, 2s));
  EXPECT_TRUE(rig.service().violations().empty()) << rig.service().violations().front();
  (void)rig.stop(id);
  testing::expect_ends_with(*channel, "ast2.session.closed");
}

// Follows a session that never gets a connection: five refusals with growing pauses, then one
// final failure that removes it from the registry without any stop.
TEST(Ast2Session, FailedAttemptsBackOffThenTheSessionFails) {
  ScopedAst2TimingForTests timing(quick_timing());
  SessionRig rig;
  // The default script answers every connection, so no attempt can succeed however many are made.
  rig.service().set_default_script({fake::reject(500)});
  auto channel = std::make_shared<RecordingChannel>();
  const std::string id = started_id(rig.start(rig.uplink_config(), channel));
  testing::expect_ends_with(*channel, "ast2.session.failed");

  auto errors = channel->of_type("ast2.session.error");
  ASSERT_EQ(errors.size(), 5u);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i]["attempt"], i + 1);
    EXPECT_EQ(errors[i]["stage"], "transport_connect");
    // The first four errors promise another attempt and the fifth does not: with i at 3 the test
    // is 4 < 5, with i at 4 it is 5 < 5.
    EXPECT_EQ(errors[i]["recoverable"], i + 1 < 5);
    // A search limited to position 0 yields 0 when the text starts with the prefix and npos
    // otherwise. The same starts-with test is used throughout these tests.
    EXPECT_EQ(errors[i]["error"].get<std::string>().rfind("AST2_WS_CONNECT_FAILED|", 0), 0u);
  }
  // The pauses grow: 20, 40, 80 and 160 ms here, scaled from 400 ms to 4 s.
  const std::uint64_t delays[] = {20, 40, 80, 160};
  // Five errors have four pauses between them, so the loop ends one short of the last error.
  for (std::size_t i = 0; i + 1 < errors.size(); ++i) {
    auto gap = errors[i + 1]["receivedAt"].get<std::uint64_t>() -
               errors[i]["receivedAt"].get<std::uint64_t>();
    // Only a lower bound is checked. The time spent connecting and any scheduling delay add to the
    // pause and would make an upper bound unreliable.
    EXPECT_GE(gap, delays[i]) << "after attempt " << i + 1;
  }
  // With the default timing the pause doubles from 400 ms: attempt 4 gives 400 * 8 = 3200 ms, and
  // attempt 5 would give 6400 ms but is held at 4000. Attempt 120 guards the arithmetic, since
  // doubling that often would overflow an integer if the cap did not hold.
  EXPECT_EQ(ast2_backoff_delay(Ast2Timing{}, 1), 400ms);
  EXPECT_EQ(ast2_backoff_delay(Ast2Timing{}, 4), 3200ms);
  EXPECT_EQ(ast2_backoff_delay(Ast2Timing{}, 5), 4000ms);
  EXPECT_EQ(ast2_backoff_delay(Ast2Timing{}, 120), 4000ms);

  // Never ready: no reconnecting; the failure carries the last error and the session is gone.
  EXPECT_TRUE(channel->of_type("ast2.session.reconnecting").empty());
  auto failed = channel->of_type("ast2.session.failed")[0];
  EXPECT_EQ(failed["error"], errors.back()["error"]);
  EXPECT_EQ(failed["sessionId"], id);
  EXPECT_EQ(rig.service().connection_count(), 5u);
  EXPECT_FALSE(Ast2SessionRegistry::instance().contains(id));
  // Nothing is left to stop, because the session took itself out of the registry when it failed.
  EXPECT_EQ(rig.stop_all()->dump(), "0");
}

// Walks four connections: one lost after two chunks, one refused, one lost again after becoming
// ready, and one that stays up. The attempts reported are therefore 1, 2 and 1.
TEST(Ast2Session, LostTransportReconnectsAndAttemptsResetOnReady) {
  ScopedAst2TimingForTests timing(quick_timing());
  SessionRig rig;
  rig.service().set_scripts(
      {{fake::expect_start(), fake::started(), fake::wait_audio(2), fake::drop()},
       {fake::reject(502)},
       {fake::expect_start(), fake::started(), fake::wait_audio(2), fake::drop()},
       {fake::expect_start(), fake::started()}});
  auto channel = std::make_shared<RecordingChannel>();
  const std::string id = started_id(rig.start(rig.uplink_config(), channel));
  // Only the third and fourth connections become ready after a loss, so the second of these events
  // means the whole sequence has been played.
  ASSERT_TRUE(channel->wait_for_type("ast2.session.reconnected", 2, 8s));

  auto errors = channel->of_type("ast2.session.error");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0]["stage"], "transport_lost");
  EXPECT_EQ(errors[0]["error"], "websocket read ended");
  EXPECT_EQ(errors[0]["attempt"], 1);
  EXPECT_EQ(errors[1]["stage"], "transport_connect");
  EXPECT_EQ(errors[1]["attempt"], 2);
  EXPECT_EQ(errors[2]["attempt"], 1) << "a ready transport starts the count again";
  auto reconnecting = channel->of_type("ast2.session.reconnecting");
  ASSERT_EQ(reconnecting.size(), 3u);
  EXPECT_EQ(reconnecting[0]["attempt"], 1);
  EXPECT_EQ(reconnecting[1]["attempt"], 2);
  // The refused connection never became a transport, so the generation is still 1 on the second
  // try although the attempt has moved to 2.
  EXPECT_EQ(reconnecting[1]["transportGeneration"], 1);

  // Audio of the new transport follows on from the old one's, never repeating a chunk.
  auto before = testing::audio_numbers(rig.service().connection(0));
  // Index 2, because connection 1 was refused at the upgrade and carried no audio.
  auto after = testing::audio_numbers(rig.service().connection(2));
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  // Greater is enough here: chunks captured while no transport was up may be missing, but none may
  // be sent a second time.
  EXPECT_GT(after.front(), before.back());
  EXPECT_TRUE(rig.service().violations().empty()) << rig.service().violations().front();
  (void)rig.stop(id);
  testing::expect_ends_with(*channel, "ast2.session.closed");
}

// A service that stops reading and writing but keeps its socket open is noticed by its silence
// and replaced; one that sends nothing but still answers pings is kept.
TEST(Ast2Session, ASilentServiceIsNoticedAndAQuietOneKept) {
  Ast2Timing t = quick_timing();
  // The limit also shows up in the expected error text as 1000 ms and sets the length of the quiet
  // period at the end, so these change together.
  t.idle_limit = 1s;
  ScopedAst2TimingForTests timing(t);
  SessionRig rig;
  // Stops reading after its first audio and never sends again; the pause holds the socket open.
  rig.service().set_scripts(
      {{fake::deaf_after(2), fake::expect_start(), fake::started(), fake::pause(60s)}});
  auto channel = std::make_shared<RecordingChannel>();
  const std::string id = started_id(rig.start(rig.uplink_config(), channel));
  ASSERT_TRUE(channel->wait_for_type("ast2.session.reconnected", 1, 8s));

  auto errors = channel->of_type("ast2.session.error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["stage"], "transport_lost");
  EXPECT_NE(errors[0]["error"].get<std::string>().find("neither data nor a pong for 1000 ms"),
            std::string::npos)
      << errors[0]["error"];
  EXPECT_TRUE(errors[0]["recoverable"].get<bool>());
  // Not before the limit: the silence is measured, not guessed.
  EXPECT_GE(channel->arrival_of("ast2.session.error") - channel->arrival_of("ast2.session.ready"),
            800ms);

  // The new service says nothing after its start, for several limits, but answers pings.
  std::this_thread::sleep_for(3 * t.idle_limit);
  // The silent connection and its one replacement. A third would mean that the quiet service had
  // been given up as well.
  EXPECT_EQ(rig.service().connection_count(), 2u);
  EXPECT_EQ(channel->of_type("ast2.session.error").size(), 1u);
  EXPECT_TRUE(rig.service().violations().empty()) << rig.service().violations().front();
  (void)rig.stop(id);
  testing::expect_ends_with(*channel, "ast2.session.closed");
  EXPECT_TRUE(testing::eventually([] { return SecureWebSocket::live_count() == 0; }, 2s));
}

// A fault inside the session's own task ends the session as failed, with its text, and takes its
// capture and connection with it.
TEST(Ast2Session, AnExceptionInTheSessionTaskFailsTheSession) {
  ScopedAst2TimingForTests timing(quick_timing());
  SessionRig rig;
  // The channel throws when the connected event is written, which raises the exception inside the
  // session's task. It still records later events, so the failure can be observed.
  auto channel = std::make_shared<testing::ThrowingChannel>("ast2.session.connected");
  const std::string id = started_id(rig.start(rig.uplink_config(), channel));
  testing::expect_ends_with(*channel, "ast2.session.failed");
  auto failed = channel->of_type("ast2.session.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["sessionId"], id);
  EXPECT_NE(failed[0]["error"].get<std::string>().find("event writer broke"), std::string::npos)
      << failed[0]["error"];
  EXPECT_FALSE(Ast2SessionRegistry::instance().contains(id));
  EXPECT_TRUE(testing::eventually([] { return SecureWebSocket::live_count() == 0; }, 2s))
      << "the session's connection is still held";
  // Threads leave the device a little after the final event, so the count is polled until it
  // reaches zero.
  EXPECT_TRUE(testing::eventually([&] { return rig.audio().device().threads_inside() == 0; }))
      << "the capture still runs";
}

// The service finishes right after the start. The session moves to a new connection as it would
// after a loss, but reports no error on the way.
TEST(Ast2Session, TheServiceEndingItsSessionIsNoError) {
  ScopedAst2TimingForTests timing(quick_timing());
  SessionRig rig;
  rig.service().set_scripts({{fake::expect_start(), fake::started(), fake::finished()}});
  auto channel = std::make_shared<RecordingChannel>();
  const std::string id = started_id(rig.start(rig.uplink_config(), channel));
  ASSERT_TRUE(channel->wait_for_type("ast2.session.reconnected"));
  EXPECT_TRUE(channel->of_type("ast2.session.error").empty());
  auto reconnecting = channel->of_type("ast2.session.reconnecting");
  ASSERT_EQ(reconnecting.size(), 1u);
  EXPECT_EQ(reconnecting[0]["attempt"], 1);
  (void)rig.stop(id);
  testing::expect_ends_with(*channel, "ast2.session.closed");
}

// A stop and the last failed attempt may come at the same moment: whichever takes the session
// out of the registry ends it, and the page sees one final event either way.
TEST(Ast2Session, AStopRacingTheLastFailureGivesOneFinalEvent) {
  Ast2Timing t = quick_timing();
  // With a single attempt the first refusal is already the last, so the failure comes without a
  // backoff pause and close to the stop.
  t.max_attempts = 1;
  ScopedAst2TimingForTests timing(t);
  SessionRig rig;
  rig.service().set_default_script({fake::reject(500)});
  std::map<std::string, int> endings;
  // Fourteen delays from 0 to 39 ms sweep the stop across the moment of failure, so that it falls
  // before, near or after it.
  for (int delay_ms = 0; delay_ms < 40; delay_ms += 3) {
    auto channel = std::make_shared<RecordingChannel>();
    const std::string id = started_id(rig.start(rig.uplink_config(), channel));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    (void)rig.stop(id);
    ASSERT_TRUE(channel->wait_until([](const auto& events) {
      for (const auto& e : events) {
        const std::string type = e.value("type", "");
        if (type == "ast2.session.closed" || type == "ast2.session.failed") return true;
      }
      return false;
    }));
    // The wait above returns on the first final event. This pause gives a wrongly sent second one
    // time to arrive before the count.
    std::this_thread::sleep_for(50ms);
    auto types = channel->types();
    // The two kinds are added up, because either may win but together they must come to one.
    const auto finals = std::count(types.begin(), types.end(), "ast2.session.closed") +
                        std::count(types.begin(), types.end(), "ast2.session.failed");
    EXPECT_EQ(finals, 1) << "after " << delay_ms << " ms";
    // Tallies which side won. Only the stop's side is checked afterwards, since how often the
    // failure wins depends on the speed of the machine.
    endings[types.back()] += 1;
  }
  // A stop at once always comes first.
  EXPECT_GT(endings["ast2.session.closed"], 0);
}

// The quick timing allows five attempts, so a single error marked as not recoverable shows that
// the session gave up by choice and not because its attempts ran out.
TEST(Ast2Session, FailuresThatNoRetryMendsEndTheSessionAtOnce) {
  struct Case {
    const char* what;
    bool with_key;
    testing::FakeScript script;
    std::string error_prefix;
    // Connections the service should have seen. Zero for the missing key means that the session
    // fails before it opens a socket.
    std::size_t connections;
  };
  const Case cases[] = {
      {"no key anywhere", false, fake::ready(), "AST2_AUTH_MISSING|apiKey is required", 0},
      {"key refused with 401", true, {fake::reject(401)}, "AST2_WS_CONNECT_FAILED|", 1},
      {"key refused with 403", true, {fake::reject(403)}, "AST2_WS_CONNECT_FAILED|", 1},
      // The events carry the service's Latin-1 reason phrase as valid UTF-8.
      {"key refused with a Latin-1 reason phrase",
       true,
       {fake::reject(403, "Zugriff f\xFCr Schl\xFCssel")},
       "AST2_WS_CONNECT_FAILED|the service refused the WebSocket upgrade with HTTP 403 "
       "Zugriff f\uFFFDr Schl\uFFFDssel",
       1},
  };
  ScopedAst2TimingForTests timing(quick_timing());
  // A key in the environment of whoever runs the tests could stand in for the one erased from the
  // config and spoil the first case.
  unsetenv("AST_API_KEY");
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    SessionRig rig;
    rig.service().set_default_script(c.script);
    Json config = rig.uplink_config();
    if (!c.with_key) config.erase("apiKey");
    auto channel = std::make_shared<RecordingChannel>();
    const std::string id = started_id(rig.start(config, channel));
    testing::expect_ends_with(*channel, "ast2.session.failed");
    auto errors = channel->of_type("ast2.session.error");
    ASSERT_EQ(errors.size(), 1u) << c.what;
    EXPECT_EQ(errors[0]["recoverable"], false) << c.what;
    EXPECT_EQ(errors[0]["attempt"], 1) << c.what;
    const std::string error = errors[0]["error"];
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << c.what << ": " << error;
    // The final event repeats the text of the last error word for word, so the page can show
    // either.
    EXPECT_EQ(channel->of_type("ast2.session.failed")[0]["error"], error) << c.what;
    EXPECT_EQ(rig.service().connection_count(), c.connections) << c.what;
    EXPECT_FALSE(Ast2SessionRegistry::instance().contains(id)) << c.what;
    (void)wait_console_written(5s);
    // Read after the wait for the console, so lines still queued are included. Both streams are
    // joined because the check does not care which of them carries the error.
    const std::string lines =
        ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_NE(lines.find(error), std::string::npos) << c.what << ": " << lines;
    EXPECT_TRUE(utf8::is_valid(lines)) << c.what << ": " << lines;
  }
}

// Whatever goes wrong before the session is ready counts as a failed connection attempt, even when
// the WebSocket itself was already open.
TEST(Ast2Session, PreReadyFailuresAreConnectFailures) {
  struct Case {
    const char* what;
    testing::FakeScript script;
    std::string error;
  };
  // The expected texts are prefixes, so the port after localhost may vary. The quota case also
  // shows the service's message being trimmed and its status appended, and the first two cases
  // show that unexpected messages before the end are passed over.
  const Case cases[] = {
      {"closed before ready",
       {fake::expect_start(), fake::text("hello"), fake::ping(), fake::close()},
       "AST2_SESSION_START_INTERRUPTED|websocket closed before ready"},
      {"service refuses the session",
       {fake::expect_start(), fake::event(999), fake::failed(429, " no quota ")},
       "AST2_SESSION_FAILED|no quota|status_code=429"},
      {"undecodable reply", {fake::expect_start(), fake::raw("\x0f")}, "AST2_PROTO_DECODE_FAILED|"},
      {"no ready within the limit",
       {fake::expect_start()},
       "AST2_WS_RECEIVE_FAILED|waiting for the service to start the session timed out after 300 "
       "ms"},
      {"handshake never answered",
       {fake::hang_before_upgrade()},
       "AST2_WS_CONNECT_FAILED|WebSocket upgrade at localhost:"},
  };
  Ast2Timing t = quick_timing();
  // One attempt makes each failure final, so every case yields exactly one error to compare.
  t.max_attempts = 1;
  // This value appears in the expected timeout text as 300 ms, so the two must be changed
  // together.
  t.ready_limit = 300ms;
  t.handshake_limit = 300ms;
  ScopedAst2TimingForTests timing(t);
  for (const auto& c : cases) {
    SessionRig rig;
    rig.service().set_default_script(c.script);
    auto channel = std::make_shared<RecordingChannel>();
    (void)started_id(rig.start(rig.uplink_config(), channel));
    testing::expect_ends_with(*channel, "ast2.session.failed");
    auto errors = channel->of_type("ast2.session.error");
    ASSERT_EQ(errors.size(), 1u) << c.what;
    EXPECT_EQ(errors[0]["stage"], "transport_connect") << c.what;
    EXPECT_EQ(errors[0]["error"].get<std::string>().rfind(c.error, 0), 0u)
        << c.what << ": " << errors[0]["error"];
    EXPECT_TRUE(channel->of_type("ast2.session.ready").empty()) << c.what;
  }
}

// The refusal has to come during the TLS handshake. The key travels in an HTTP header, which is
// sent only after that handshake succeeds.
TEST(Ast2Session, UntrustedCertificateIsRefusedBeforeTheKeyGoesOut) {
  ScopedAst2TimingForTests timing(quick_timing());
  SessionRig rig;
  // A second authority, unrelated to the rig's own, signs the other server's certificate, so
  // verification fails on the issuer.
  testing::TestCertificateAuthority stranger("stranger");
  testing::FakeAstService impostor(stranger);
  Json config = rig.uplink_config();
  // Only the address changes. The config keeps its key, so a request that did go out would show up
  // in the recorded headers.
  config["endpoint"] = impostor.url();
  auto channel = std::make_shared<RecordingChannel>();
  (void)started_id(rig.start(config, channel));
  // Waiting for a second error shows that the session really tried again, as the recoverable flag
  // of the first one promises.
  ASSERT_TRUE(channel->wait_for_type("ast2.session.error", 2));
  auto error = channel->of_type("ast2.session.error")[0];
  EXPECT_EQ(error["recoverable"], true);
  EXPECT_NE(error["error"].get<std::string>().find("certificate verify failed"), std::string::npos)
      << error["error"];
  for (const auto& connection : impostor.connections()) {
    // No headers and no upgrade mean that the server never received an HTTP request from the
    // session.
    EXPECT_TRUE(connection.headers.empty());
    EXPECT_FALSE(connection.upgraded);
  }
  EXPECT_TRUE(channel->of_type("ast2.session.connected").empty());
}

// Stops a session in each state in which it could be blocked: handshake, idle, backoff, a stuck
// write and playback. The same time limit holds for all of them.
TEST(Ast2Session, StopEndsEverythingPromptlyWhereverTheSessionIs) {
  testing::FakeScript speaking = {fake::expect_start(), fake::started(), fake::wait_audio(1),
                                  fake::sentence_start()};
  // Thirty pieces with no sentence end behind them keep speech waiting to be played when the stop
  // arrives.
  for (int i = 0; i < 30; ++i) speaking.push_back(fake::speech(fake::tone_f32(0.1)));
  struct Case {
    const char* what;
    testing::FakeScript script;
    const char* wait_for;  // the event after which to stop
    bool flood;            // put a backlog of audio on the queue first
  };
  const Case cases[] = {
      {"while connecting", {fake::hang_before_upgrade()}, "ast2.session.connecting", false},
      {"while ready", fake::ready(), "ast2.session.ready", false},
      {"in a backoff pause", {fake::reject(500)}, "ast2.session.error", false},
      {"with the writer blocked",
       {fake::expect_start(), fake::started(), fake::stall()},
       "ast2.session.ready",
       true},
      {"while speech plays", speaking, "ast2.tts.playback_started", false},
  };
  Ast2Timing t = quick_timing();
  // This and the two pauses below are far longer than the 1500 ms allowed for a stop, so the stop
  // passes only if it interrupts the wait instead of sitting it out.
  t.handshake_limit = 30s;
  t.backoff_base = 10s;
  t.backoff_cap = 10s;
  ScopedAst2TimingForTests timing(t);
  for (const auto& c : cases) {
    SessionRig rig;
    rig.service().set_default_script(c.script);
    auto channel = std::make_shared<RecordingChannel>();
    const std::string id = started_id(rig.start(rig.uplink_config(), channel));
    ASSERT_TRUE(channel->wait_for_type(c.wait_for)) << c.what;
    if (c.flood) {
      // The session is looked up in this block only, so the test no longer holds it when the stop
      // is timed.
      auto session = Ast2SessionRegistry::instance().find(id);
      ASSERT_TRUE(session);
      std::vector<std::uint8_t> chunk(6400, 0x11);
      ::testing::internal::CaptureStdout();  // one line per chunk
      // 3000 chunks of 6400 bytes are about 19 MB, meant to be more than the socket's buffers take
      // while the service is not reading, so the writer gets stuck in a send.
      for (int i = 0; i < 3000; ++i) ast2_audio_sink(*session, chunk, 0);
      (void)wait_console_written(5s);
      (void)::testing::internal::GetCapturedStdout();
      std::this_thread::sleep_for(200ms);
    }
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.stop(id)->dump(), "null") << c.what;
    // Measures the stop command itself. The closing event and the release of the connection are
    // checked after it with their own waits.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms) << c.what;
    testing::expect_ends_with(*channel, "ast2.session.closed");
    EXPECT_TRUE(testing::eventually([] { return SecureWebSocket::live_count() == 0; }, 2s))
        << c.what << ": a connection is still held";
    EXPECT_TRUE(rig.service().violations().empty()) << c.what;
  }
}

// Runs an uplink and a downlink session side by side, then checks that one command ends both and
// that stopping them again changes nothing.
TEST(Ast2Session, StopAllStopsEachOnceAndUnknownIdsAreNoError) {
  ScopedAst2TimingForTests timing(quick_timing());
  SessionRig rig;
  EXPECT_EQ(rig.stop_all()->dump(), "0");
  auto uplink = std::make_shared<RecordingChannel>();
  auto downlink = std::make_shared<RecordingChannel>();
  const std::string up = started_id(rig.start(rig.uplink_config(), uplink));
  const std::string down = started_id(rig.start(rig.downlink_config(), downlink));
  EXPECT_NE(up, down);
  // Both sessions must have sent audio before their sources can be told apart from what the
  // service received.
  ASSERT_TRUE(uplink->wait_for_type("ast2.audio_sent"));
  ASSERT_TRUE(downlink->wait_for_type("ast2.audio_sent"));
  // Each route's audio came from its own source: the downlink's from the cable's output side.
  const std::string down_session = downlink->of_type("ast2.audio_sent")[0]["doubaoSessionId"];
  for (const auto& connection : rig.service().connections()) {
    const auto numbers = testing::audio_numbers(connection);
    // A connection without audio has no first number, and reading the front of an empty vector is
    // undefined.
    if (numbers.empty()) continue;
    // The two sessions connect independently, so their order at the service is not fixed. The
    // session id from the downlink's own event tells which connection is which.
    const bool is_downlink =
        connection.requests[0].request.request_meta().session_id() == down_session;
    // The sign marks the source: the downlink's chunks carry negative numbers and the uplink's do
    // not.
    EXPECT_EQ(numbers.front() < 0, is_downlink);
  }
  // The answer is the number of sessions stopped, here one for each route.
  EXPECT_EQ(rig.stop_all()->dump(), "2");
  testing::expect_ends_with(*uplink, "ast2.session.closed");
  testing::expect_ends_with(*downlink, "ast2.session.closed");
  EXPECT_EQ(uplink->of_type("ast2.session.closed")[0]["route"], "uplink");
  EXPECT_EQ(downlink->of_type("ast2.session.closed")[0]["sessionId"], down);

  // Taken after the closing event, so anything added later would come from the repeated stops
  // below.
  const auto count = uplink->events().size();
  EXPECT_EQ(rig.stop(up)->dump(), "null");
  EXPECT_EQ(rig.stop("not-a-session")->dump(), "null");
  EXPECT_EQ(rig.stop_all()->dump(), "0");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(uplink->events().size(), count);
}

// Each case changes a valid config in a way that makes the start fail, then checks the error, the
// events sent so far and that no session or connection is left.
TEST(Ast2Session, FailedStartsLeaveNothingRunning) {
  struct Case {
    const char* what;
    Json changes;
    std::string error_prefix;
    // Device faults are found after the connecting event has gone out. Faults in the config itself
    // are found before it, so the page hears of them only through the command's answer.
    bool connecting_sent;
  };
  const Case cases[] = {
      {"unknown microphone", {{"inputDeviceId", "no-such-mic"}}, "", true},
      {"an output as microphone",
       {{"inputDeviceId", testing::kCableInput}},
       "UPLINK_SOURCE_DEVICE_INVALID|",
       true},
      {"language pair", {{"targetLanguage", "ko"}}, "AST2_LANGUAGE_LANG8_TARGET|", false},
      {"playback rate",
       {{"targetAudioRate", 16000}, {"targetAudioFormat", "pcm"}},
       "UPLINK_PLAYBACK_AUDIO_INVALID|sampleRate must be 24000",
       false},
      {"config of the wrong shape", {{"route", 7}}, "invalid argument `config`", false},
  };
  ScopedAst2TimingForTests timing(quick_timing());
  SessionRig rig;
  for (const auto& c : cases) {
    Json config = rig.uplink_config();
    // Only the named fields are overwritten, so the rest of the config stays valid and cannot be
    // the cause of the failure.
    for (auto& [key, value] : c.changes.items()) config[key] = value;
    auto channel = std::make_shared<RecordingChannel>();
    auto result = rig.start(config, channel);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error().rfind(c.error_prefix, 0), 0u) << c.what << ": " << result.error();
    // Leaves a session that was wrongly kept running time to send another event before the list is
    // compared.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(channel->types(), c.connecting_sent
                                    ? std::vector<std::string>{"ast2.session.connecting"}
                                    : std::vector<std::string>{})
        << c.what;
  }
  // One rig serves all the cases, so these two totals cover every failed start at once.
  EXPECT_EQ(rig.stop_all()->dump(), "0");
  EXPECT_EQ(rig.service().connection_count(), 0u);
}

// Runs a good session, a refused one and one with a malformed key, then searches the console, the
// log file and every event for the key.
TEST(Ast2Session, TheKeyAppearsInNoLogLineEventOrError) {
  const std::string key = "sk-SECRET-4711";
  // The session log stays this process's for good: the folder goes when the process ends.
  static testing::TempDir dir;
  ScopedAst2TimingForTests timing([] {
    Ast2Timing t = quick_timing();
    // Two attempts keep the refused run short while still sending it through one retry.
    t.max_attempts = 2;
    return t;
  }());
  SessionRig rig;
  // Opened before the first session starts, so that the log file holds the connecting event looked
  // for below.
  auto log_file = init_session_log(rig.log(), dir.path());
  ASSERT_TRUE(log_file.ok()) << log_file.error();

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::vector<std::shared_ptr<RecordingChannel>> channels;
  auto run = [&](Json config, const testing::FakeScript& script, const char* until) {
    rig.service().set_default_script(script);
    auto channel = std::make_shared<RecordingChannel>();
    // Stored before the start, so each run has its place in the list even if its start is refused.
    // The third run is read by index at the end.
    channels.push_back(channel);
    auto id = rig.start(config, channel);
    // A refused start has no id to stop. For a started session, one that has already failed is
    // stopped as well, which is no error.
    if (id.ok()) {
      channel->wait_for_type(until, 1, 5s);
      (void)rig.stop(id->get<std::string>());
    }
  };
  Json good = rig.uplink_config();
  good["apiKey"] = " " + key + " ";
  run(good, fake::ready(), "ast2.audio_sent");
  run(good, {fake::reject(500)}, "ast2.session.failed");
  Json broken = good;
  // The line break would turn the rest of the value into a header of its own, so the whole value
  // has to be refused.
  broken["apiKey"] = key + "\r\nX-Injected: 1";
  run(broken, fake::ready(), "ast2.session.failed");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  // Shows that the output was captured and did contain session events. Without this, the searches
  // for the key could pass on empty text.
  EXPECT_NE(out.find("ast2.session.ready"), std::string::npos);
  EXPECT_EQ(out.find(key), std::string::npos);
  EXPECT_EQ(err.find(key), std::string::npos);
  std::ifstream in(*log_file);
  std::stringstream file;
  file << in.rdbuf();
  // The same precaution for the log file: it must hold session lines before the missing key says
  // anything.
  EXPECT_NE(file.str().find("ast2.session.connecting"), std::string::npos);
  EXPECT_EQ(file.str().find(key), std::string::npos);
  for (const auto& channel : channels) {
    for (const auto& text : channel->texts()) EXPECT_EQ(text.find(key), std::string::npos) << text;
  }
  // The key went out trimmed, in its header only; the broken one never went out.
  for (const auto& connection : rig.service().connections()) {
    // A connection may be recorded without any headers, and at() throws when the name is not
    // there.
    if (connection.headers.empty()) continue;
    EXPECT_EQ(connection.headers.at("X-Api-Key"), key);
  }
  // Index 2 is the third run, the one with the line break in its key. The expected text names the
  // fault without quoting the value.
  auto header_error = channels[2]->of_type("ast2.session.error");
  ASSERT_FALSE(header_error.empty());
  EXPECT_EQ(header_error[0]["error"], "AST2_WS_HEADER_FAILED|failed to parse header value");
}

}  // namespace
}  // namespace kestrel
