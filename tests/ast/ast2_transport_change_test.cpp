// What a change of transport (a renewal, a reconnect) must not lose: the audio captured while the
// next transport is set up, and what the service says before it closes, at a renewal and at a
// stop.
#include <gtest/gtest.h>

#include <regex>

#include "ast/session_expectations.h"
#include "commands/ast/ast2_session_registry.h"
#include "commands/ast/ast2_timing.h"
#include "logging/console.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
namespace fake = testing::fake;

// The chunk numbers the service received over all connections, in connection order.
std::vector<int> received_numbers(const std::vector<testing::FakeConnection>& connections) {
  std::vector<int> out;
  for (const auto& connection : connections) {
    auto numbers = testing::audio_numbers(connection);
    out.insert(out.end(), numbers.begin(), numbers.end());
  }
  return out;
}

// Where the numbers skip, as (last before, first after).
std::vector<std::pair<int, int>> gaps(const std::vector<int>& numbers) {
  std::vector<std::pair<int, int>> out;
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] != numbers[i - 1] + 1) out.emplace_back(numbers[i - 1], numbers[i]);
  }
  return out;
}

std::size_t connections_with_audio(const std::vector<testing::FakeConnection>& connections) {
  std::size_t n = 0;
  for (const auto& c : connections) n += c.count_events(200) > 0 ? 1 : 0;
  return n;
}

// A service that answers FinishSession as the real one does.
testing::FakeScript finishing() {
  return {fake::expect_start(), fake::started(), fake::wait_finish(), fake::finished()};
}

TEST(Ast2TransportChange, EveryCapturedChunkReachesTheServiceInOrder) {
  struct Case {
    const char* what;
    std::vector<testing::FakeScript> scripts;  // then `finishing` for every later connection
    std::chrono::milliseconds renewal;
    std::chrono::milliseconds backoff;
    std::size_t transports;  // connections that must have carried audio
  };
  const Case cases[] = {
      {"renewals", {}, 700ms, 20ms, 3},
      {"a reconnect after the service ended its session",
       {{fake::expect_start(), fake::started(), fake::wait_audio(3), fake::finished()}},
       60s,
       20ms,
       2},
      {"a reconnect after a failure, a refused attempt and backoffs",
       {{fake::expect_start(), fake::started(), fake::wait_audio(3), fake::failed(500, "boom")},
        {fake::reject(503)}},
       60s,
       400ms,
       2},
  };
  for (const auto& c : cases) {
    Ast2Timing t = testing::quick_timing();
    t.renewal = c.renewal;
    t.backoff_base = c.backoff;
    t.backoff_cap = c.backoff;
    ScopedAst2TimingForTests timing(t);
    testing::SessionRig rig(40);
    rig.service().set_scripts(c.scripts);
    rig.service().set_default_script(finishing());
    auto channel = std::make_shared<testing::RecordingChannel>();
    ::testing::internal::CaptureStderr();  // the failure cases' error lines
    const std::string id = testing::started_id(rig.start(rig.uplink_config(), channel));
    const bool carried = rig.service().wait_until(
        [&](const auto& conns) {
          return connections_with_audio(conns) >= c.transports &&
                 received_numbers(conns).size() >= 15;
        },
        8s);
    (void)rig.stop(id);
    (void)wait_console_written(2s);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(carried) << c.what << ": " << rig.service().connection_count() << " connections";

    const auto numbers = received_numbers(rig.service().connections());
    EXPECT_EQ(gaps(numbers), (std::vector<std::pair<int, int>>{})) << c.what;
    EXPECT_TRUE(rig.service().violations().empty())
        << c.what << ": " << rig.service().violations().front();
    // The page heard of each chunk once, as sent.
    std::vector<int> reported;
    for (const auto& e : channel->of_type("ast2.audio_sent")) {
      reported.push_back((e["peak"].get<int>() + 8) / 16);
    }
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(std::adjacent_find(reported.begin(), reported.end()), reported.end()) << c.what;
  }
}

// A renewal's audio goes out the moment the new transport is ready, not at capture pace: the
// chunks kept meanwhile reach the service together.
TEST(Ast2TransportChange, KeptAudioIsSentAtOnce) {
  Ast2Timing t = testing::quick_timing();
  t.renewal = 600ms;
  t.pause_after_end = 600ms;  // about three chunks wait
  ScopedAst2TimingForTests timing(t);
  testing::SessionRig rig(30);
  rig.service().set_default_script(finishing());
  auto channel = std::make_shared<testing::RecordingChannel>();
  const std::string id = testing::started_id(rig.start(rig.uplink_config(), channel));
  ASSERT_TRUE(rig.service().wait_until(
      [](const auto& c) { return c.size() >= 2 && c[1].count_events(200) >= 4; }, 5s));
  (void)rig.stop(id);
  const auto second = rig.service().connection(1);
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  for (const auto& r : second.requests) {
    if (r.request.event() == 200) arrivals.push_back(r.received_at);
  }
  ASSERT_GE(arrivals.size(), 4u);
  // Captured 200 ms apart, the first three arrive within a fraction of that.
  EXPECT_LT(arrivals[2] - arrivals[0], 150ms);
  EXPECT_EQ(gaps(received_numbers(rig.service().connections())),
            (std::vector<std::pair<int, int>>{}));
}

// Past its bound the oldest waiting audio goes, and the log says how much; what is kept is the
// newest, so the stream resumes where the speaker is.
TEST(Ast2TransportChange, TheBoundDropsTheOldestAndCountsIt) {
  Ast2Timing t = testing::quick_timing();
  t.renewal = 60s;
  t.audio_carry_limit = 600ms;  // three chunks
  t.backoff_base = 1500ms;
  t.backoff_cap = 1500ms;
  ScopedAst2TimingForTests timing(t);
  testing::SessionRig rig(40);
  rig.service().set_scripts(
      {{fake::expect_start(), fake::started(), fake::wait_audio(3), fake::failed(500, "boom")}});
  rig.service().set_default_script(finishing());
  auto channel = std::make_shared<testing::RecordingChannel>();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const std::string id = testing::started_id(rig.start(rig.uplink_config(), channel));
  const bool resumed = rig.service().wait_until(
      [](const auto& c) { return c.size() >= 2 && c[1].count_events(200) >= 5; }, 8s);
  (void)rig.stop(id);
  (void)wait_console_written(2s);
  const std::string out = ::testing::internal::GetCapturedStdout();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(resumed);

  const auto numbers = received_numbers(rig.service().connections());
  const auto skipped = gaps(numbers);
  ASSERT_EQ(skipped.size(), 1u) << "the one gap is the dropped audio";
  const int dropped = skipped[0].second - skipped[0].first - 1;
  EXPECT_GE(dropped, 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      out, m, std::regex(R"(ast2\.audio_carried .* chunks=(\d+) .*droppedChunks=(\d+))")))
      << out;
  EXPECT_EQ(std::stoi(m[1]), 3);
  EXPECT_EQ(std::stoi(m[2]), dropped);
  EXPECT_NE(out.find("ast2.audio_carry.full"), std::string::npos);
  // The three kept chunks are the newest: the second transport starts with them.
  const auto second = testing::audio_numbers(rig.service().connection(1));
  ASSERT_GE(second.size(), 3u);
  EXPECT_EQ(second[0], skipped[0].second);
}

// The service's last words before it closes belong to the transport: a sentence's speech that
// ends then completes on the page, at a renewal and at a stop, whether the service says
// SessionFinished first or simply closes.
TEST(Ast2TransportChange, WhatTheServiceSaysBeforeItClosesIsProcessed) {
  struct Case {
    const char* what;
    bool stop;           // else a renewal
    bool says_finished;  // SessionFinished before the close
  };
  const Case cases[] = {
      {"renewal, the service closes", false, false},
      {"renewal, SessionFinished then close", false, true},
      {"stop, the service closes", true, false},
      {"stop, SessionFinished then close", true, true},
  };
  const std::string tone = fake::tone_f32(0.1);
  for (const auto& c : cases) {
    Ast2Timing t = testing::quick_timing();
    t.renewal = c.stop ? 60s : 800ms;
    t.finish_limit = 1000ms;
    ScopedAst2TimingForTests timing(t);
    testing::SessionRig rig;
    testing::FakeScript script = {fake::expect_start(),   fake::started(),
                                  fake::wait_audio(1),    fake::subtitle(650, "last"),
                                  fake::sentence_start(), fake::speech(tone),
                                  fake::wait_finish(),    fake::speech(tone),
                                  fake::speech(tone),     fake::subtitle(652, "last words"),
                                  fake::sentence_end()};
    if (c.says_finished) script.push_back(fake::finished());
    script.push_back(fake::close());
    rig.service().set_scripts({script});
    rig.service().set_default_script(finishing());
    auto channel = std::make_shared<testing::RecordingChannel>();
    const std::string id = testing::started_id(rig.start(rig.uplink_config(), channel));
    ASSERT_TRUE(channel->wait_for_type("ast2.tts.playback_started")) << c.what;
    if (c.stop) {
      (void)rig.stop(id);
      testing::expect_ends_with(*channel, "ast2.session.closed");
    } else {
      ASSERT_TRUE(channel->wait_for_type("ast2.session.reconnected", 1, 5s)) << c.what;
    }
    const auto types = channel->types();
    const auto completed = std::find(types.begin(), types.end(), "ast2.tts.playback_completed");
    EXPECT_NE(completed, types.end()) << c.what;
    const auto sentences = channel->of_type("ast2.subtitle.source");
    ASSERT_FALSE(sentences.empty()) << c.what;
    EXPECT_EQ(sentences.back()["text"], "last words") << c.what;
    EXPECT_EQ(sentences.back()["phase"], "end") << c.what;
    EXPECT_TRUE(channel->of_type("ast2.session.error").empty()) << c.what;
    for (const auto& status : channel->of_type("tts.playback")) {
      EXPECT_NE(status["status"], "failed") << c.what << ": " << status.dump();
    }
    if (!c.stop) (void)rig.stop(id);
    EXPECT_TRUE(rig.service().violations().empty()) << c.what;
  }
}

}  // namespace
}  // namespace kestrel
