/*
 * Checks the default capture configurations and their validators for the microphone and the
 * loopback side by side. A table applies the same change to a fresh default of each kind and
 * compares the errors, which differ in code or wording by kind. Some rows break two rules at once
 * to pin down which check comes first.
 */
#include <gtest/gtest.h>

#include "audio/loopback/loopback_capture.h"
#include "audio/microphone/microphone_capture.h"

namespace kestrel {
namespace {

// The blanks around the id must survive, as the id is passed on exactly as given. The last three
// values are the sample rate, the chunk length in milliseconds and the channel count.
TEST(CaptureConfig, DefaultsKeepTheIdUntouched) {
  CaptureConfig microphone = default_microphone_capture_config(" {mic} ");
  EXPECT_EQ(microphone, (CaptureConfig{" {mic} ", "uplink", "pcm_s16le", 16000, 200, 1}));
  CaptureConfig loopback = default_loopback_capture_config("{spk}");
  EXPECT_EQ(loopback, (CaptureConfig{"{spk}", "downlink", "pcm_s16le", 16000, 200, 1}));
  EXPECT_TRUE(validate_microphone_capture_config(microphone).ok());
  EXPECT_TRUE(validate_loopback_capture_config(loopback).ok());
}

// The error reported is the first rule broken, so reordering the checks in a validator changes
// what callers see. Chunk lengths are inclusive at both ends: 99 and 201 fail, 100 passes here and
// 200 passes as the default.
TEST(CaptureConfig, ChecksRunInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas capture nothing. It runs once on each
    // kind's default, which is why the route row flips the value it finds instead of setting a
    // fixed one.
    void (*change)(CaptureConfig&);
    const char* microphone;  // nullptr: passes
    const char* loopback;
  } cases[] = {
      {"blank id", [](CaptureConfig& c) { c.device_id = " \u3000"; },
       "UPLINK_MICROPHONE_DEVICE_MISSING|inputDeviceId is required",
       "DOWNLINK_LOOPBACK_DEVICE_MISSING|loopbackDeviceId is required"},
      {"blank id before a bad route",
       [](CaptureConfig& c) {
         // Both the id and the route are wrong here, and the id must win.
         c.device_id = "";
         c.route = "sideways";
       },
       "UPLINK_MICROPHONE_DEVICE_MISSING|inputDeviceId is required",
       "DOWNLINK_LOOPBACK_DEVICE_MISSING|loopbackDeviceId is required"},
      {"placeholder", [](CaptureConfig& c) { c.device_id = "placeholder-mic"; },
       "UPLINK_MICROPHONE_DEVICE_INVALID|placeholder device id is not allowed",
       "DOWNLINK_LOOPBACK_DEVICE_INVALID|placeholder device id is not allowed"},
      {"placeholder after a blank", [](CaptureConfig& c) { c.device_id = " placeholder-mic"; },
       nullptr, nullptr},
      {"other kind's route",
       [](CaptureConfig& c) { c.route = c.route == "uplink" ? "downlink" : "uplink"; },
       "ASR_ROUTE_INVALID|microphone capture route must be uplink",
       "ASR_ROUTE_INVALID|loopback capture route must be downlink"},
      {"rate", [](CaptureConfig& c) { c.sample_rate = 48000; },
       "ASR_AUDIO_INVALID|microphone capture sampleRate must be 16000",
       "ASR_AUDIO_INVALID|loopback capture sampleRate must be 16000"},
      {"rate before channels",
       [](CaptureConfig& c) {
         // Both values are wrong, and the rate must be the one reported.
         c.sample_rate = 8000;
         c.channels = 2;
       },
       "ASR_AUDIO_INVALID|microphone capture sampleRate must be 16000",
       "ASR_AUDIO_INVALID|loopback capture sampleRate must be 16000"},
      {"channels", [](CaptureConfig& c) { c.channels = 2; },
       "ASR_AUDIO_INVALID|microphone capture channels must be 1",
       "ASR_AUDIO_INVALID|loopback capture channels must be 1"},
      {"format", [](CaptureConfig& c) { c.format = "PCM_S16LE"; },
       "ASR_AUDIO_INVALID|microphone capture format must be pcm_s16le",
       "ASR_AUDIO_INVALID|loopback capture format must be pcm_s16le"},
      {"chunk 99", [](CaptureConfig& c) { c.chunk_ms = 99; },
       "ASR_AUDIO_INVALID|microphone capture chunkMs must be 100-200",
       "ASR_AUDIO_INVALID|loopback capture chunkMs must be 100-200"},
      {"chunk 201", [](CaptureConfig& c) { c.chunk_ms = 201; },
       "ASR_AUDIO_INVALID|microphone capture chunkMs must be 100-200",
       "ASR_AUDIO_INVALID|loopback capture chunkMs must be 100-200"},
      {"chunk 100", [](CaptureConfig& c) { c.chunk_ms = 100; }, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    CaptureConfig microphone = default_microphone_capture_config("{mic}");
    c.change(microphone);
    auto mic_result = validate_microphone_capture_config(microphone);
    CaptureConfig loopback = default_loopback_capture_config("{spk}");
    c.change(loopback);
    auto loop_result = validate_loopback_capture_config(loopback);
    // The microphone entry decides for both kinds, so a row must give two errors or two nulls. In
    // the placeholder row with a leading blank both are null: the prefix is compared with the id
    // as given, without trimming.
    if (c.microphone) {
      ASSERT_FALSE(mic_result.ok()) << c.name;
      EXPECT_EQ(mic_result.error(), c.microphone) << c.name;
      ASSERT_FALSE(loop_result.ok()) << c.name;
      EXPECT_EQ(loop_result.error(), c.loopback) << c.name;
    } else {
      EXPECT_TRUE(mic_result.ok()) << c.name;
      EXPECT_TRUE(loop_result.ok()) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrel
