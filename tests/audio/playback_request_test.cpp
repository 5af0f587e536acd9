/*
 * Checks the rules a playback request and a chunk length must meet before audio is played. The
 * request check looks at the device id, then the route, then the audio fields, and stops at the
 * first fault; the chunk check applies the request rules as well as its own on length. The
 * expected texts are compared whole, so the tables fix the order of the checks and the code chosen
 * for each route.
 */
#include "audio/playback/playback_request.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(PlaybackRequest, BuildersKeepTheIdAndFixTheFormat) {
  // The blanks around the id survive: the builder neither trims nor refuses it.
  EXPECT_EQ(uplink_playback_request(" {x} "),
            (PlaybackRequest{" {x} ", "uplink", "pcm_s16le", 24000, 1}));
  EXPECT_EQ(downlink_playback_request("{x}"),
            (PlaybackRequest{"{x}", "downlink", "pcm_s16le", 24000, 1}));
}

// Entries with several faults show which check wins: a placeholder id beats the route "downlnk",
// and a rate of 16000 beats 2 channels. For id errors a route that is not exactly "uplink", such
// as "UPLINK" or "", takes the downlink code. The blank check trims the id, but the placeholder
// check does not, so " placeholder-out" passes.
TEST(PlaybackRequest, ChecksRunInOrderAndNameTheRoute) {
  struct Case {
    PlaybackRequest request;
    const char* error;  // nullptr: passes
  } cases[] = {
      {{" \u3000", "uplink", "pcm_s16le", 24000, 1},
       "UPLINK_PLAYBACK_CUSTOMER_OUTPUT_DEVICE_MISSING|customerOutputDeviceId is required"},
      {{"", "downlink", "pcm_s16le", 24000, 1},
       "DOWNLINK_PLAYBACK_DEVICE_MISSING|playbackDeviceId is required"},
      {{"", "", "pcm_s16le", 24000, 1},
       "DOWNLINK_PLAYBACK_DEVICE_MISSING|playbackDeviceId is required"},
      {{"", "UPLINK", "pcm_s16le", 24000, 1},
       "DOWNLINK_PLAYBACK_DEVICE_MISSING|playbackDeviceId is required"},
      {{"placeholder-out", "uplink", "pcm_s16le", 24000, 1},
       "UPLINK_PLAYBACK_CUSTOMER_OUTPUT_DEVICE_INVALID|placeholder device id is not allowed"},
      {{"placeholder-out", "downlnk", "x", 0, 0},
       "DOWNLINK_PLAYBACK_DEVICE_INVALID|placeholder device id is not allowed"},
      {{" placeholder-out", "downlink", "pcm_s16le", 24000, 1}, nullptr},
      {{"{x}", "downlnk", "pcm_s16le", 24000, 1},
       "PLAYBACK_ROUTE_INVALID|route must be downlink or uplink"},
      {{"{x}", "uplink", "pcm_s16le", 16000, 1},
       "UPLINK_PLAYBACK_AUDIO_INVALID|sampleRate must be 24000"},
      {{"{x}", "downlink", "pcm_s16le", 16000, 2},
       "DOWNLINK_PLAYBACK_AUDIO_INVALID|sampleRate must be 24000"},
      {{"{x}", "uplink", "pcm_s16le", 24000, 2},
       "UPLINK_PLAYBACK_AUDIO_INVALID|channels must be 1"},
      {{"{x}", "downlink", "pcm_s24le", 24000, 1},
       "DOWNLINK_PLAYBACK_AUDIO_INVALID|format must be pcm_s16le or pcm_f32le"},
      {{"{x}", "uplink", "pcm_f32le", 24000, 1}, nullptr},
  };
  for (const auto& c : cases) {
    auto checked = validate_playback_request(c.request);
    if (c.error) {
      ASSERT_FALSE(checked.ok()) << c.error;
      EXPECT_EQ(checked.error(), c.error);
    } else {
      EXPECT_TRUE(checked.ok()) << checked.error();
    }
  }
}

// A sample is 2 bytes in pcm_s16le and 4 in pcm_f32le, so 3 and 6 bytes are refused while 8 bytes
// hold two floats. 26400 bytes are 550 ms: 13200 samples of 2 bytes at 24000 Hz.
TEST(PlaybackRequest, ChunkLengthChecksUseTheDownlinkCodeOnBothRoutes) {
  struct Case {
    PlaybackRequest request;
    std::size_t bytes;
    const char* error;
  } cases[] = {
      {uplink_playback_request("{x}"), 0, "DOWNLINK_PLAYBACK_AUDIO_INVALID|pcm must not be empty"},
      {uplink_playback_request("{x}"), 3,
       "DOWNLINK_PLAYBACK_AUDIO_INVALID|pcm_s16le bytes must be aligned"},
      {{"{x}", "uplink", "pcm_f32le", 24000, 1},
       6,
       "DOWNLINK_PLAYBACK_AUDIO_INVALID|pcm_f32le bytes must be 4-byte aligned"},
      {{"{x}", "uplink", "pcm_f32le", 24000, 1}, 8, nullptr},
      {downlink_playback_request(""), 2,
       "DOWNLINK_PLAYBACK_DEVICE_MISSING|playbackDeviceId is required"},
      {downlink_playback_request("{x}"), 26400, nullptr},
  };
  for (const auto& c : cases) {
    auto checked = validate_playback_pcm(c.request, c.bytes);
    if (c.error) {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error(), c.error);
    } else {
      EXPECT_TRUE(checked.ok()) << checked.error();
    }
  }
}

}  // namespace
}  // namespace kestrel
