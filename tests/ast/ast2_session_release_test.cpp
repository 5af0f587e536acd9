// A session lets every connection go: a failed attempt at once, a stop and a renewal only after
// FinishSession has reached the service (within a bound), and nothing stays open after
// "ast2.session.closed".
#include <gtest/gtest.h>

#include "ast/session_expectations.h"
#include "ast/session_rig.h"
#include "ast/trusted_authority.h"
#include "commands/ast/ast2_timing.h"
#include "net/secure_websocket.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using testing::quick_timing;
using testing::RecordingChannel;
using testing::SessionRig;
using testing::started_id;
namespace fake = testing::fake;

constexpr int kFinishSession = 102;

bool all_ended(const std::vector<testing::FakeConnection>& connections) {
  for (const auto& c : connections) {
    if (!c.ended) return false;
  }
  return true;
}

TEST(Ast2SessionRelease, FailedAttemptsCloseTheirConnectionAtOnce) {
  testing::TestCertificateAuthority stranger("stranger");
  struct Case {
    const char* what;
    testing::FakeScript script;  // played by the rig's service
    bool untrusted = false;      // connect to a service whose certificate is not trusted
  };
  const Case cases[] = {
      {"refusal, socket kept open",
       {fake::expect_start(), fake::failed(429, "no quota"), fake::pause(10s)}},
      {"bad certificate", fake::ready(), true},
      {"undecodable message", {fake::expect_start(), fake::raw("\x0f"), fake::pause(10s)}},
      {"closed before ready", {fake::expect_start(), fake::close()}},
  };
  Ast2Timing t = quick_timing();
  t.ready_limit = 10s;  // a connection left to its limit would outlive the test's bound
  t.backoff_base = 5s;
  t.backoff_cap = 5s;
  ScopedAst2TimingForTests timing(t);
  for (const auto& c : cases) {
    SessionRig rig;
    rig.service().set_default_script(c.script);
    testing::FakeAstService impostor(stranger);
    testing::FakeAstService& service = c.untrusted ? impostor : rig.service();
    Json config = rig.uplink_config();
    if (c.untrusted) config["endpoint"] = impostor.url();
    auto channel = std::make_shared<RecordingChannel>();
    const std::string id = started_id(rig.start(config, channel));
    ASSERT_TRUE(channel->wait_for_type("ast2.session.error")) << c.what;
    const auto error_at = channel->arrival_of("ast2.session.error");
    ASSERT_TRUE(service.wait_until([](const auto& conns) { return all_ended(conns); }, 2s))
        << c.what;
    ASSERT_EQ(service.connection_count(), 1u) << c.what;
    EXPECT_LT(service.connection(0).ended_at - error_at, 200ms)
        << c.what << ": the connection ended "
        << std::chrono::duration_cast<std::chrono::milliseconds>(service.connection(0).ended_at -
                                                                 error_at)
               .count()
        << " ms after the error";

    (void)rig.stop(id);
    testing::expect_ends_with(*channel, "ast2.session.closed");
    EXPECT_TRUE(all_ended(service.connections())) << c.what;
    EXPECT_TRUE(testing::eventually([] { return SecureWebSocket::live_count() == 0; }, 1s))
        << c.what << ": a connection is still held";
  }
}

// FinishSession is the last request of a stopped or renewed connection and arrives before it
// ends; the connection then ends with the closing handshake.
TEST(Ast2SessionRelease, FinishSessionReachesTheServiceOnStopAndRenewal) {
  struct Case {
    const char* what;
    std::chrono::milliseconds renewal;
    const char* wait_for;  // the event after which connection 0 is over
  };
  const Case cases[] = {
      {"stop", 60s, "ast2.session.closed"},
      {"renewal", 700ms, "ast2.session.reconnected"},
  };
  for (const auto& c : cases) {
    Ast2Timing t = quick_timing();
    t.renewal = c.renewal;
    ScopedAst2TimingForTests timing(t);
    SessionRig rig;
    auto channel = std::make_shared<RecordingChannel>();
    const std::string id = started_id(rig.start(rig.uplink_config(), channel));
    ASSERT_TRUE(rig.service().wait_until([](const auto& conns) {
      return !conns.empty() && conns[0].count_events(200) >= 2;
    })) << c.what;
    if (std::string(c.what) == "stop") (void)rig.stop(id);
    ASSERT_TRUE(channel->wait_for_type(c.wait_for, 1, 5s)) << c.what;
    ASSERT_TRUE(rig.service().wait_until([](const auto& conns) { return conns[0].ended; }, 2s))
        << c.what;

    auto first = rig.service().connection(0);
    EXPECT_EQ(first.count_events(kFinishSession), 1u) << c.what;
    ASSERT_FALSE(first.requests.empty()) << c.what;
    EXPECT_EQ(first.requests.back().request.event(), kFinishSession) << c.what;
    EXPECT_LE(first.requests.back().received_at, first.ended_at) << c.what;
    EXPECT_EQ(first.end_reason, "closed by the client") << c.what;
    EXPECT_TRUE(rig.service().violations().empty())
        << c.what << ": " << rig.service().violations().front();
    (void)rig.stop(id);
    testing::expect_ends_with(*channel, "ast2.session.closed");
  }
}

// A service that no longer reads holds a stop up for no longer than the limits of FinishSession
// and of the closing handshake.
TEST(Ast2SessionRelease, AStopWaitsForADeafServiceOnlyWithinItsLimits) {
  Ast2Timing t = quick_timing();
  ScopedAst2TimingForTests timing(t);
  SessionRig rig;
  rig.service().set_default_script(
      {fake::deaf_after(1), fake::expect_start(), fake::started(), fake::pause(10s)});
  auto channel = std::make_shared<RecordingChannel>();
  const std::string id = started_id(rig.start(rig.uplink_config(), channel));
  ASSERT_TRUE(channel->wait_for_type("ast2.audio_sent", 2));
  const auto began = std::chrono::steady_clock::now();
  (void)rig.stop(id);
  const auto took = std::chrono::steady_clock::now() - began;
  testing::expect_ends_with(*channel, "ast2.session.closed");
  EXPECT_LT(took, t.finish_limit + t.close_limit + 500ms);
  EXPECT_TRUE(testing::eventually([] { return SecureWebSocket::live_count() == 0; }, 1s));
}

}  // namespace
}  // namespace kestrel
