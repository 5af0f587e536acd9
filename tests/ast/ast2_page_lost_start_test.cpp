// A page lost while a start is still under way: the stop of every session cannot see a session
// that is not registered yet, so the start stops its own session once it registers.
#include <gtest/gtest.h>

#include <future>

#include "ast/gated_audio.h"
#include "ast/session_expectations.h"
#include "commands/ast/ast2_session_registry.h"
#include "lib/page_generation.h"
#include "net/secure_websocket.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using testing::RecordingChannel;
using testing::SessionRig;

TEST(Ast2PageLost, AStartThatOutlivesItsPageStopsItsSession) {
  ScopedAst2TimingForTests timing(testing::quick_timing());
  SessionRig rig;
  auto gate = std::make_shared<testing::GatedAudio>(rig.audio());
  auto channel = std::make_shared<RecordingChannel>();
  auto start =
      testing::start_held_in_probe(gate, [&] { return rig.start(rig.uplink_config(), channel); });
  ASSERT_TRUE(start.valid()) << "the start never probed its device";

  // The page-lost stop, while the start is in its probe: nothing is registered to stop yet.
  note_page_lost();
  EXPECT_EQ(rig.stop_all()->dump(), "0");
  gate->release();

  CommandResult result = start.get();
  ASSERT_FALSE(result.ok()) << "a start that outlived its page answered a running session";
  EXPECT_EQ(result.error().rfind("AST2_PAGE_LOST|", 0), 0u) << result.error();
  auto ids = Ast2SessionRegistry::instance().ids();
  ASSERT_TRUE(ids.ok());
  EXPECT_TRUE(ids->empty());
  testing::expect_ends_with(*channel, "ast2.session.closed");
  EXPECT_TRUE(testing::eventually([] { return SecureWebSocket::live_count() == 0; }, 3s))
      << "a connection is still held";
  EXPECT_TRUE(testing::eventually([&] { return rig.audio().device().threads_inside() == 0; }))
      << "the capture still runs";

  // A start begun after the loss belongs to the new page and runs.
  auto next = std::make_shared<RecordingChannel>();
  const std::string id = testing::started_id(rig.start(rig.uplink_config(), next));
  ASSERT_TRUE(next->wait_for_type("ast2.session.ready"));
  (void)rig.stop(id);
  testing::expect_ends_with(*next, "ast2.session.closed");
}

}  // namespace
}  // namespace kestrel
