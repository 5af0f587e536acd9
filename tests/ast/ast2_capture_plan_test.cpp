// The playback request a session asks the audio engine for.
#include "commands/ast/ast2_capture_plan.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// A device id is an opaque name: trimming one could turn it into another device's id.
TEST(Ast2CapturePlan, PlaybackDeviceIdIsPassedOnAsReceived) {
  for (const char* route : {"uplink", "downlink"}) {
    DoubaoAst2StartConfig config;
    config.route = route;
    config.playbackDeviceId = " speakers (2) ";
    auto request = resolve_ast2_playback_request(config);
    ASSERT_TRUE(request.ok()) << request.error();
    EXPECT_EQ(request->device_id, " speakers (2) ") << route;
  }
}

}  // namespace
}  // namespace kestrel
