/*
 * Checks a playback stream from its first chunk to the stop of the device, against a fake audio
 * backend. A handle opens a stream on the first append: a worker thread sets up the device,
 * reports back, and then writes the chunks it is sent, so its errors become the result of the
 * append. Finish lets the queued audio play out and waits for the worker, and dropping a handle
 * does the same; abandon closes the stream as well. The counters belong to the handle and outlive
 * its streams, while the worker reports its set-up and some failures on stderr.
 */
#include "audio/playback/playback_stream.h"

#include <gtest/gtest.h>

#include "audio/playback/render_format.h"
#include "virtual_audio.h"

namespace kestrel {
namespace {

using audio::Step;
using testing::f32_samples;
using testing::StderrCapture;
using testing::VirtualAudioTest;

// The one line a stream to {spk} prints when it opens. Tests that compare the console with exactly
// this text also show that nothing else was printed. Resampling is on because the input has 24000
// Hz and the device 48000 Hz.
const std::string kSetupLine48k =
    "[downlink-playback] route=downlink target_device_id={spk} target_device_label=Speakers "
    "(Test) input_sample_rate=24000 input_channels=1 input_format=pcm_s16le shared_mode=true "
    "resample=true render_sample_rate=48000 render_channels=2 render_bits_per_sample=32 "
    "render_format=float initialize_call=IAudioClient::Initialize\n";

// `ms` of a ramp at 24 kHz mono s16le.
std::vector<std::uint8_t> ramp(int ms) {
  // 24 samples make one millisecond, so ramp(10) is 240 samples or 480 bytes.
  std::vector<std::int16_t> samples(static_cast<std::size_t>(ms) * 24);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The values climb from -16000 to 1999 * 16 - 16000 = 15984 and start over. They fit into 16
    // bits, and neighbours always differ, so a lost or repeated sample shows.
    samples[i] = static_cast<std::int16_t>(static_cast<int>(i % 2000) * 16 - 16000);
  }
  return testing::s16_bytes(samples);
}

class PlaybackStreamTest : public VirtualAudioTest {
 protected:
  void SetUp() override {
    // The base must run first, since the endpoint is added to the backend. Tests with several
    // cases call SetUp() again to begin each one with {spk} and unused fault indexes.
    VirtualAudioTest::SetUp();
    add_output("{spk}", "Speakers (Test)");
  }
  // Until the worker thread has left the audio layer (it ends right after).
  bool wait_worker_gone() {
    // Gives up after 1000 naps of 2 ms, so a worker that hangs fails the test instead of blocking
    // it.
    for (int i = 0; i < 1000 && backend->threads_inside() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return backend->threads_inside() == 0;
  }
  PlaybackRequest request = downlink_playback_request("{spk}");
};

TEST_F(PlaybackStreamTest, CountersThroughAppendFinishAndAbandon) {
  PlaybackHandle handle;
  // Finish and abandon count even on a handle that never had a stream, and they do not open one:
  // the number of openings stays 0.
  auto finished_empty = finish_playback(handle);
  ASSERT_TRUE(finished_empty.ok());
  EXPECT_EQ(*finished_empty, (PlaybackCounters{0, 0, 1, 0, 0, 0, 0, false}));
  EXPECT_EQ(abandon_playback(handle), (PlaybackCounters{0, 0, 1, 1, 0, 0, 0, false}));

  PlaybackHandle tone;
  auto appended = append_playback_pcm(tone, request, ramp(550));
  ASSERT_TRUE(appended.ok()) << appended.error();
  // One chunk of 550 * 24 * 2 = 26400 bytes; the last two values say that one stream was opened
  // and is still there.
  EXPECT_EQ(*appended, (PlaybackCounters{1, 26400, 0, 0, 1, 26400, 1, true}));
  auto finished = finish_playback(tone);
  ASSERT_TRUE(finished.ok()) << finished.error();
  EXPECT_EQ(*finished, (PlaybackCounters{1, 26400, 1, 0, 1, 26400, 1, false}));

  PlaybackHandle sentence;
  ASSERT_TRUE(append_playback_pcm(sentence, request, ramp(10)).ok());
  ASSERT_TRUE(append_playback_pcm(sentence, request, ramp(20)).ok());
  // 480 + 960 = 1440 bytes were taken. Abandon sets the second value back to 0 but leaves the
  // total in the sixth, so after 1440 more bytes they read 1440 and 2880. That append also has to
  // open a second stream, hence the 2 near the end.
  EXPECT_EQ(abandon_playback(sentence), (PlaybackCounters{2, 0, 0, 1, 2, 1440, 1, false}));
  auto reopened = append_playback_pcm(sentence, request, ramp(30));
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(*reopened, (PlaybackCounters{3, 1440, 0, 1, 3, 2880, 2, true}));
  EXPECT_EQ(sentence.counters(), *reopened);

  // A refused chunk changes nothing.
  auto odd = append_playback_pcm(sentence, request, std::vector<std::uint8_t>(3));
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error(), "DOWNLINK_PLAYBACK_AUDIO_INVALID|pcm_s16le bytes must be aligned");
  EXPECT_EQ(sentence.counters(), *reopened);
}

TEST_F(PlaybackStreamTest, FinishLetsTheDevicePlayEverythingQueued) {
  StderrCapture console;
  PlaybackHandle handle;
  const auto chunk = ramp(550);
  ASSERT_TRUE(append_playback_pcm(handle, request, chunk).ok());
  EXPECT_GT(backend->calls(Step::render_get_buffer), 1u) << "a chunk longer than the buffer";
  ASSERT_TRUE(finish_playback(handle).ok());

  // Every frame reached the device before it stopped, followed by the 80 ms tail.
  RenderFormat device{48000, 2, 32, 8, 0xFFFE, true, true, true};
  // The whole chunk is converted in one go for 48000 Hz stereo float, 8 bytes per frame. The
  // worker writes it in several pieces, so equal bytes mean that no frame is lost, doubled or
  // altered where the pieces meet.
  auto expected = convert_s16_for_render(chunk, device);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(backend->played("{spk}"), *expected);
  // The audio and the tail take 630 ms together. Ending sooner would cut off sound, and the upper
  // bound keeps finish from lingering more than 20 ms.
  EXPECT_GE(backend->elapsed(), std::chrono::milliseconds(550 + 80));
  EXPECT_LT(backend->elapsed(), std::chrono::milliseconds(550 + 80 + 20));
  EXPECT_EQ(backend->threads_inside(), 0) << "finish returns after the worker has ended";
  EXPECT_EQ(console.text(), kSetupLine48k);
}

TEST_F(PlaybackStreamTest, DroppingAHandleFinishesItsStream) {
  {
    PlaybackHandle handle;
    ASSERT_TRUE(append_playback_pcm(handle, request, ramp(100)).ok());
  }
  // Nothing waits between the end of the block and this check, so the destructor itself has to see
  // the worker out.
  EXPECT_EQ(backend->threads_inside(), 0);
  EXPECT_EQ(backend->calls(Step::stop), 1u);
  // 100 ms at 48 frames each and 8 bytes per frame are 38400 bytes. The tail is only waiting time
  // and adds no bytes.
  EXPECT_EQ(backend->played("{spk}").size(), 100u * 48 * 8);
}

TEST_F(PlaybackStreamTest, FloatStreamsAndMonoDevices) {
  // The device runs at the input rate, so each sample gives exactly one frame and the expected
  // values can be worked out by hand.
  add_output("{mono}", "Mono Out", audio::pcm_mix_format(24000, 1, 16));
  StderrCapture console;
  PlaybackHandle handle;
  PlaybackRequest f32{"{mono}", "uplink", "pcm_f32le", 24000, 1};
  ASSERT_TRUE(append_playback_pcm(handle, f32, testing::f32_bytes({0.5f, -1.5f, 0.0f})).ok());
  ASSERT_TRUE(finish_playback(handle).ok());
  // 0.5 * 32767 = 16383.5 is rounded to 16384. -1.5 is first limited to -1.0 and gives -32767, so
  // the lowest 16-bit value is not used.
  EXPECT_EQ(testing::s16_samples(backend->played("{mono}")),
            (std::vector<std::int16_t>{16384, -32767, 0}));
  // The tag in brackets stays the same for an uplink stream; only the `route` field tells the two
  // apart.
  EXPECT_EQ(console.text(),
            "[downlink-playback] route=uplink target_device_id={mono} target_device_label=Mono Out "
            "input_sample_rate=24000 input_channels=1 input_format=pcm_f32le shared_mode=true "
            "resample=false render_sample_rate=24000 render_channels=1 render_bits_per_sample=16 "
            "render_format=pcm initialize_call=IAudioClient::Initialize\n");
}

TEST_F(PlaybackStreamTest, DeviceIdsResolve) {
  backend->set_default(audio::DataFlow::render, "{spk}");
  PlaybackHandle by_default;
  // The word "default" is recognised after trimming and in any case, and then no lookup by id is
  // made. It must be the whole word: "defaultish" below is treated as an ordinary id.
  ASSERT_TRUE(
      append_playback_pcm(by_default, downlink_playback_request("  DEFAULT \t"), ramp(10)).ok());
  EXPECT_EQ(backend->calls(Step::default_endpoint), 1u);
  EXPECT_EQ(backend->calls(Step::endpoint_by_id), 0u);

  StderrCapture console;
  PlaybackHandle unknown;
  auto missing = append_playback_pcm(unknown, downlink_playback_request("defaultish"), ramp(10));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "DOWNLINK_PLAYBACK_DEVICE_NOT_FOUND|audio device not found (0x80070490)");
  // An opening that failed leaves every counter at its start value, the number of openings
  // included.
  EXPECT_EQ(unknown.counters(), (PlaybackCounters{}));
  EXPECT_EQ(console.text(),
            "[downlink-playback] worker stopped error=DOWNLINK_PLAYBACK_DEVICE_NOT_FOUND|audio "
            "device not found (0x80070490)\n");
}

// The label serves only the console line and error texts, so a failed read of the name must not
// stop playback. The error text takes the place of the label.
TEST_F(PlaybackStreamTest, UnreadableNameStillPlays) {
  audio::VirtualEndpointSpec nameless;
  nameless.id = "{anon}";
  nameless.flow = audio::DataFlow::render;
  nameless.mix_format = audio::float_mix_format(48000, 2);
  backend->add_endpoint(nameless);
  StderrCapture console;
  PlaybackHandle handle;
  ASSERT_TRUE(append_playback_pcm(handle, downlink_playback_request("{anon}"), ramp(10)).ok());
  ASSERT_TRUE(finish_playback(handle).ok());
  EXPECT_NE(console.text().find(
                "target_device_label=label-unavailable:DOWNLINK_PLAYBACK_FRIENDLY_NAME_FAILED|"
                "device has no friendly name (0x80070490) input_sample_rate="),
            std::string::npos)
      << console.text();
}

TEST_F(PlaybackStreamTest, UnsupportedMixFormatsFailBeforeTheSetupLine) {
  // An extensible format keeps its real sample type in sub_format, so it has to be refused by that
  // field although its rate and channels are ordinary.
  audio::MixFormat other_extensible = audio::float_mix_format(48000, 2);
  other_extensible.sub_format = audio::SubFormat::other;
  audio::MixFormat adpcm = audio::pcm_mix_format(48000, 2, 16);
  // Tag 2 is the ADPCM wave format, whose data is neither plain PCM nor float.
  adpcm.format_tag = 2;
  add_output("{ext}", "Ext", other_extensible);
  add_output("{adpcm}", "Adpcm", adpcm);
  const std::pair<std::string, std::string> cases[] = {
      {"{ext}", "DOWNLINK_PLAYBACK_FORMAT_UNSUPPORTED|unsupported extensible render format"},
      {"{adpcm}", "DOWNLINK_PLAYBACK_FORMAT_UNSUPPORTED|unsupported render wave format"},
  };
  for (const auto& [id, text] : cases) {
    StderrCapture console;
    PlaybackHandle handle;
    auto refused = append_playback_pcm(handle, downlink_playback_request(id), ramp(10));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), text);
    EXPECT_EQ(console.text(), "[downlink-playback] worker stopped error=" + text + "\n");
  }
}

// One fault during set-up. With null_result the step hands back nothing and no error code, which
// is why those texts show 0x00000000 or "null format" instead of the injected message.
struct SetupFault {
  Step step;
  bool null_result;
  std::string error;
};

TEST_F(PlaybackStreamTest, SetupFaultsReachTheFirstAppend) {
  const std::string win = "device not ready (0x80070015)";
  // The steps stand in the order of the set-up. Only the initialize error adds the route, device
  // and both formats, since that call is where the device judges the format.
  const SetupFault faults[] = {
      {Step::create_enumerator, false, "DOWNLINK_PLAYBACK_ENUMERATOR_FAILED|" + win},
      {Step::create_enumerator, true, "DOWNLINK_PLAYBACK_ENUMERATOR_FAILED|0x00000000"},
      {Step::endpoint_by_id, false, "DOWNLINK_PLAYBACK_DEVICE_NOT_FOUND|" + win},
      {Step::endpoint_by_id, true, "DOWNLINK_PLAYBACK_DEVICE_NOT_FOUND|0x00000000"},
      {Step::activate, false, "DOWNLINK_PLAYBACK_ACTIVATE_FAILED|" + win},
      {Step::mix_format, false, "DOWNLINK_PLAYBACK_MIX_FORMAT_FAILED|" + win},
      {Step::mix_format, true, "DOWNLINK_PLAYBACK_MIX_FORMAT_FAILED|null format"},
      {Step::initialize, false,
       "DOWNLINK_PLAYBACK_INITIALIZE_FAILED|call=IAudioClient::Initialize hresult=" + win +
           " route=downlink deviceId={spk} deviceLabel=Speakers (Test) sharedMode=true "
           "input=24000Hz/1ch/pcm_s16le render=48000Hz/2ch/32bit/float resample=true"},
      {Step::render_client, false, "DOWNLINK_PLAYBACK_RENDER_CLIENT_FAILED|" + win},
      {Step::render_client, true, "DOWNLINK_PLAYBACK_RENDER_CLIENT_FAILED|0x00000000"},
      {Step::buffer_size, false, "DOWNLINK_PLAYBACK_BUFFER_SIZE_FAILED|" + win},
      {Step::start, false, "DOWNLINK_PLAYBACK_START_FAILED|" + win},
  };
  for (const auto& f : faults) {
    SetUp();
    // The message ends in a blank that the expected texts lack, so this also checks that system
    // messages are trimmed.
    backend->inject(f.step, 0, audio::Fault{{0x80070015, "device not ready "}, f.null_result});
    StderrCapture console;
    PlaybackHandle handle;
    auto refused = append_playback_pcm(handle, request, ramp(10));
    ASSERT_FALSE(refused.ok()) << f.error;
    EXPECT_EQ(refused.error(), f.error);
    EXPECT_EQ(handle.counters(), (PlaybackCounters{})) << f.error;
    std::string text = console.text();
    // Only the end is compared, because a fault late in the set-up may come after the set-up line.
    EXPECT_TRUE(text.ends_with("[downlink-playback] worker stopped error=" + f.error + "\n"))
        << text;
    // Read without waiting: after a failed set-up the worker must have left the audio layer before
    // append returns.
    EXPECT_EQ(backend->threads_inside(), 0) << f.error;

    // The next append tries again and, the fault spent, plays.
    auto retried = append_playback_pcm(handle, request, ramp(10));
    ASSERT_TRUE(retried.ok()) << f.error << ": " << retried.error();
    // It is 1 and not 2 because the failed attempt did not count as an opening.
    EXPECT_EQ(retried->init_count, 1u);
  }
}

// The worker fails before it can report on its ready channel, so append sees only that the channel
// was closed. The real cause reaches the console alone.
TEST_F(PlaybackStreamTest, ThreadSetUpFailureIsAClosedReadyChannel) {
  backend->inject(Step::enter_thread, 0, testing::fault(0x8001010E, "wrong thread"));
  StderrCapture console;
  PlaybackHandle handle;
  auto refused = append_playback_pcm(handle, request, ramp(10));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "DOWNLINK_PLAYBACK_WORKER_START_FAILED|receiving on a closed channel");
  EXPECT_FALSE(handle.has_stream());
  std::string line =
      "[downlink-playback] worker stopped error=DOWNLINK_PLAYBACK_COM_INIT_FAILED|wrong thread "
      "(0x8001010E)\n";
  // Append may return before the worker has printed, so the line is waited for.
  EXPECT_EQ(console.wait_for(line), line);
}

// A fault while a chunk is written differs from one during set-up: the caller gets the error, but
// the handle keeps its stream, whose worker is gone, until finish or abandon clears it.
TEST_F(PlaybackStreamTest, ChunkFaultsStopTheWorkerAndLeaveTheStreamToAbandon) {
  const std::string win = "device not ready (0x80070015)";
  const std::pair<Step, std::string> faults[] = {
      {Step::padding, "DOWNLINK_PLAYBACK_PADDING_FAILED|" + win},
      {Step::render_get_buffer, "DOWNLINK_PLAYBACK_GET_BUFFER_FAILED|" + win},
      {Step::render_release_buffer, "DOWNLINK_PLAYBACK_RELEASE_BUFFER_FAILED|" + win},
  };
  for (const auto& [step, error] : faults) {
    SetUp();
    // Index 1 lets the first chunk through, which is short enough to need each step once, and hits
    // the second one.
    backend->inject(step, 1, testing::fault(0x80070015, "device not ready"));
    StderrCapture console;
    PlaybackHandle handle;
    auto first = append_playback_pcm(handle, request, ramp(10));
    ASSERT_TRUE(first.ok()) << error;
    auto failed = append_playback_pcm(handle, request, ramp(10));
    ASSERT_FALSE(failed.ok()) << error;
    EXPECT_EQ(failed.error(), error);
    EXPECT_TRUE(handle.has_stream());
    // The failed chunk is not counted: these are still the values after the first 480 bytes.
    EXPECT_EQ(handle.counters(), (PlaybackCounters{1, 480, 0, 0, 1, 480, 1, true}));

    // The worker answers the failed append before it ends. Without this wait the next append might
    // still find its channel open and get another error.
    ASSERT_TRUE(wait_worker_gone());
    EXPECT_EQ(backend->calls(Step::stop), 1u) << "the worker stops the device after the failure";
    auto later = append_playback_pcm(handle, request, ramp(10));
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error(), "DOWNLINK_PLAYBACK_WORKER_SEND_FAILED|sending on a closed channel");
    // Finish cannot reach the worker and says so, yet it still takes the stream off the handle, so
    // the handle is not stuck with a dead worker.
    auto finished = finish_playback(handle);
    ASSERT_FALSE(finished.ok());
    EXPECT_EQ(finished.error(), "DOWNLINK_PLAYBACK_WORKER_SEND_FAILED|sending on a closed channel");
    EXPECT_FALSE(handle.has_stream());
    EXPECT_EQ(abandon_playback(handle).abandon_count, 1u);
    // A stop that succeeded leaves the chunk's own failure out of the console.
    EXPECT_EQ(console.text(), kSetupLine48k) << error;
  }
}

// Here the audio itself went through and only the stop fails. Finish returns that error, still
// counts itself and gives up the stream, and the worker prints the same text.
TEST_F(PlaybackStreamTest, StopFailuresReachFinishAndTheConsole) {
  backend->inject(Step::stop, 0, testing::fault(0x88890004, "audio device removed"));
  StderrCapture console;
  PlaybackHandle handle;
  ASSERT_TRUE(append_playback_pcm(handle, request, ramp(10)).ok());
  auto finished = finish_playback(handle);
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error(), "DOWNLINK_PLAYBACK_STOP_FAILED|audio device removed (0x88890004)");
  EXPECT_FALSE(handle.has_stream());
  EXPECT_EQ(handle.finish_count, 1u);
  EXPECT_EQ(console.text(), kSetupLine48k +
                                "[downlink-playback] worker stopped "
                                "error=DOWNLINK_PLAYBACK_STOP_FAILED|audio device removed "
                                "(0x88890004)\n");
}

// Two failures follow from one removal. The append gets the first, from reading the padding; the
// worker then tries to stop the device, and that second failure is the one the console shows.
TEST_F(PlaybackStreamTest, RemovedDeviceFailsTheNextAppend) {
  StderrCapture console;
  PlaybackHandle handle;
  ASSERT_TRUE(append_playback_pcm(handle, request, ramp(100)).ok());
  backend->remove_endpoint("{spk}");
  auto failed = append_playback_pcm(handle, request, ramp(100));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "DOWNLINK_PLAYBACK_PADDING_FAILED|audio device removed (0x88890004)");
  abandon_playback(handle);
  std::string line =
      "[downlink-playback] worker stopped error=DOWNLINK_PLAYBACK_STOP_FAILED|audio device removed "
      "(0x88890004)\n";
  // The worker prints from its own thread, so the line is waited for and not read at once.
  EXPECT_EQ(console.wait_for(line), kSetupLine48k + line);
}

// A stalled device never frees room in its buffer, so a chunk longer than the buffer cannot be
// written in full. Append waits for the worker's answer, so without a limit on this wait the
// caller would hang.
TEST_F(PlaybackStreamTest, ADeviceThatTakesNothingFailsTheWriteAfterTheBound) {
  audio::VirtualEndpointSpec stuck;
  stuck.id = "{stuck}";
  stuck.friendly_name = "Stuck";
  stuck.flow = audio::DataFlow::render;
  stuck.mix_format = audio::float_mix_format(48000, 2);
  stuck.stalled = true;
  backend->add_endpoint(stuck);
  PlaybackHandle handle;
  // One second of audio, which is more than the buffer takes, so the write has to wait for room.
  auto failed = append_playback_pcm(handle, downlink_playback_request("{stuck}"), ramp(1000));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "DOWNLINK_PLAYBACK_PADDING_FAILED|the output device took no audio for 2000 ms "
            "(0x800705B4)");
  // The full 2000 ms must pass before the write gives up, with at most 100 ms on top for the steps
  // of waiting.
  EXPECT_GE(backend->elapsed(), std::chrono::milliseconds(2000));
  EXPECT_LT(backend->elapsed(), std::chrono::milliseconds(2100));
}

}  // namespace
}  // namespace kestrel
