/*
 * Plays the test tone through its command against an in-memory speaker and checks the bytes
 * played, the console line and the error texts. `play` builds a command context from the fixture's
 * stub app and log, so a test supplies just the JSON arguments. A console capture has to exist
 * before `play`, or the line it looks for goes to the real console.
 */
#include <gtest/gtest.h>

#include "audio/playback/render_format.h"
#include "diagnostics/diagnostics_commands.h"
#include "diagnostics/play_output_test_tone.h"
#include "virtual_audio.h"

namespace kestrel {
namespace {

using audio::Step;
using testing::StderrCapture;
using testing::VirtualAudioTest;

class TestToneTest : public VirtualAudioTest {
 protected:
  // The base set-up comes first because it creates the backend that `add_output` dereferences.
  void SetUp() override {
    VirtualAudioTest::SetUp();
    add_output("{spk}", "Speakers (Test)");
  }
  CommandResult play(const Json& args) {
    CommandContext context{app, log};
    return play_output_test_tone(context, CommandArgs("play_output_test_tone", args));
  }
  // It has no data directory to offer, so the tests that succeed also show that the tone plays
  // without one.
  struct NoApp : AppHandle {
    Result<std::filesystem::path> app_data_dir() const override { return fail("none"); }
    const PackageInfo& package() const override { return info; }
    PackageInfo info{"app", "1.0.0"};
  } app;
  LogState log;
};

TEST_F(TestToneTest, PlaysTheWholeToneOnTheChosenDevice) {
  StderrCapture console;
  auto answered = play({{"playbackDeviceId", "{spk}"}, {"route", "downlink"}});
  ASSERT_TRUE(answered.ok()) << answered.error();
  EXPECT_TRUE(answered->is_null());
  // Mirrors the default mix format of `add_output`: 48000 Hz and 2 channels of 32 bits, which
  // makes 2 * 4 = 8 bytes a frame.
  RenderFormat device{48000, 2, 32, 8, 0xFFFE, true, true, true};
  auto expected = convert_s16_for_render(output_test_tone_block(), device);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(backend->played("{spk}"), *expected) << "the tone's end was cut off";
  EXPECT_EQ(backend->threads_inside(), 0);
  EXPECT_NE(console.text().find("route=downlink target_device_id={spk}"), std::string::npos);
}

TEST_F(TestToneTest, OnlyExactUplinkUsesTheUplinkRequest) {
  const std::pair<std::string, std::string> cases[] = {
      {"uplink", "route=uplink "},   {"downlink", "route=downlink "}, {"", "route=downlink "},
      {"Uplink", "route=downlink "}, {"sideways", "route=downlink "},
  };
  for (const auto& [route, line] : cases) {
    // A fresh capture for each case keeps a line printed by an earlier case from satisfying this
    // one.
    StderrCapture console;
    ASSERT_TRUE(play({{"playbackDeviceId", "{spk}"}, {"route", route}}).ok());
    EXPECT_NE(console.text().find(line), std::string::npos) << route;
  }
}

TEST_F(TestToneTest, FailuresBecomeOperatorTexts) {
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {{{"playbackDeviceId", " "}, {"route", "uplink"}}, "输出设备未选择，请先在设置中选择设备。"},
      {{{"playbackDeviceId", ""}, {"route", "downlink"}}, "输出设备未选择，请先在设置中选择设备。"},
      {{{"playbackDeviceId", "placeholder-1"}, {"route", "uplink"}},
       "输出设备播放失败：UPLINK_PLAYBACK_CUSTOMER_OUTPUT_DEVICE_INVALID|placeholder device id is "
       "not allowed"},
      {{{"playbackDeviceId", "{gone}"}, {"route", "downlink"}},
       "输出设备播放失败：DOWNLINK_PLAYBACK_DEVICE_NOT_FOUND|audio device not found (0x80070490)"},
      {{{"route", "downlink"}},
       "invalid argument `playbackDeviceId` of command `play_output_test_tone`: missing required "
       "key `playbackDeviceId`"},
  };
  for (const auto& c : cases) {
    StderrCapture console;
    auto refused = play(c.args);
    ASSERT_FALSE(refused.ok()) << c.args.dump();
    EXPECT_EQ(refused.error(), c.error);
  }
  // The count runs over all five cases, since the backend lasts for the whole test.
  EXPECT_EQ(backend->calls(Step::enter_thread), 1u) << "only the unknown device opened a worker";
}

TEST_F(TestToneTest, AFailedFinishIsReported) {
  // The tone gets as far as stopping the device, and the error there must replace the success
  // result.
  backend->inject(Step::stop, 0, testing::fault(0x88890004, "audio device removed"));
  StderrCapture console;
  auto refused = play({{"playbackDeviceId", "{spk}"}, {"route", "downlink"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "输出设备播放失败：DOWNLINK_PLAYBACK_STOP_FAILED|audio device removed (0x88890004)");
}

}  // namespace
}  // namespace kestrel
