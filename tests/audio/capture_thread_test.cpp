/*
 * Runs microphone and loopback capture against a virtual audio backend and checks the audio,
 * thread names, error texts and clean-up. A start first probes the device and then opens it again
 * on a capture thread, so many checks below count two calls where one might be expected. Chunks
 * travel from that thread through a sink into a shared collector; a test waits there for enough of
 * them, stops the capture and then reads the results under the same mutex. Device time moves with
 * the backend's own clock, while the polling helpers wait in real time with an upper bound.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>

#include "audio/loopback/loopback_capture.h"
#include "audio/microphone/microphone_capture.h"
#include "logging/console.h"
#include "platform/audio/thread_name.h"
#include "virtual_audio.h"

namespace kestrel {
namespace {

using audio::Step;
using testing::fault;
using testing::s16_samples;
using testing::VirtualAudioTest;

// What the sink saw, filled on the capture thread.
struct Collected {
  // Guards the four vectors below, which the capture thread fills while the test thread waits or
  // reads.
  std::mutex mutex;
  std::condition_variable changed;
  // The four vectors grow together under one lock, one entry per chunk, so index i means the same
  // chunk in each of them.
  std::vector<CaptureChunk> chunks;
  std::vector<std::string> labels;
  std::vector<std::string> threads;
  std::vector<std::string> system_names;

  // The returned function keeps a pointer to this object, so the object has to outlive the capture
  // that calls it. Both thread names are read inside the call because they belong to the thread
  // that delivers the chunk, not to the test's thread.
  CaptureSink sink() {
    return [this](const CaptureChunk& chunk, std::string_view label) {
      char system_name[32] = {};
      pthread_getname_np(pthread_self(), system_name, sizeof system_name);
      std::lock_guard lock(mutex);
      chunks.push_back(chunk);
      labels.emplace_back(label);
      threads.push_back(platform::current_thread_name());
      system_names.emplace_back(system_name);
      changed.notify_all();
    };
  }
  // Chunks that arrived before the call count too, since the predicate is checked before sleeping.
  // Gives false if fewer than `count` have come after 10 seconds.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return chunks.size() >= count; });
  }
};

// Constant stereo float frames of `value` lasting `ms` at 48 kHz.
std::vector<std::uint8_t> constant_script(float value, int ms) {
  // 48 frames per millisecond times 2 channels: 300 ms gives 14400 frames, or 28800 floats.
  return testing::f32_bytes(std::vector<float>(static_cast<std::size_t>(ms) * 48 * 2, value));
}

Result<CaptureHandle> start(CaptureKind kind, CaptureConfig config, CaptureSink sink) {
  return kind == CaptureKind::microphone
             ? start_microphone_capture(std::move(config), std::move(sink))
             : start_loopback_capture(std::move(config), std::move(sink));
}

CaptureConfig config_for(CaptureKind kind, std::string id) {
  return kind == CaptureKind::microphone ? default_microphone_capture_config(std::move(id))
                                         : default_loopback_capture_config(std::move(id));
}

// Plays `ms` of a constant into an output endpoint, as any other program would, and lets the clock
// run until it has been heard.
void feed_output(audio::VirtualAudioBackend& backend, const std::string& id, float value, int ms) {
  // Opens a separate client on the endpoint, independent of the one the capture uses. The ASSERTs
  // return from this helper alone, so after a failure here the calling test still runs on.
  auto enumerator = backend.create_enumerator();
  auto endpoint = (*enumerator)->endpoint(id);
  auto client = (*endpoint)->activate();
  audio::StreamSettings settings;
  settings.format = audio::float_mix_format(48000, 2);
  ASSERT_TRUE((*client)->initialize(settings).ok());
  auto render = (*client)->render_client();
  ASSERT_TRUE((*client)->start().ok());
  // The whole clip is requested as one buffer: 200 ms is 9600 frames, and at 2 channels of 4 bytes
  // each the copy below moves 76800 bytes.
  auto frames = static_cast<std::uint32_t>(ms * 48);
  auto bytes = constant_script(value, ms);
  auto region = (*render)->get_buffer(frames);
  ASSERT_TRUE(region.ok());
  std::memcpy(*region, bytes.data(), bytes.size());
  ASSERT_TRUE((*render)->release_buffer(frames).ok());
  // The clock is moved while the client is still alive, and 10 ms past the clip's length so that
  // its end is reached as well.
  backend.advance(std::chrono::milliseconds(ms + 10));
}

// Adds the two endpoints and two bounded waits. Both waits rely on a start entering the audio
// layer twice, once for the probe and once for the capture thread.
class CaptureThreadTest : public VirtualAudioTest {
 protected:
  // A microphone "{mic}" and an output "{spk}", both 48 kHz stereo float.
  void add_devices(std::vector<std::uint8_t> script) {
    add_input("{mic}", "Headset Microphone", audio::float_mix_format(48000, 2), std::move(script));
    add_output("{spk}", "CABLE Input (VB-Audio Virtual Cable)");
  }
  // Waits (in real time, bounded) until `threads` capture threads have been through the audio
  // layer's set-up after their probes, and every one has let go of it again.
  bool wait_threads_gone(std::uint64_t threads = 1) {
    for (int i = 0; i < 1000; ++i) {
      // Zero threads inside is not enough by itself, because it also holds between the probe's
      // exit and the thread's entry. With one capture the count must reach 2 first, with two
      // captures 4. The loop gives up after about 5 seconds.
      if (backend->calls(Step::enter_thread) >= 2 * threads && backend->threads_inside() == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Waits until the capture thread reads its device (true) or has ended without reading.
  bool wait_reading() {
    for (int i = 0; i < 1000; ++i) {
      // Asking for the packet size is the first step of reading, and the probe does not do it, so
      // a single call proves the capture thread has got that far.
      if (backend->calls(Step::next_packet_size) > 0) return true;
      if (backend->calls(Step::enter_thread) >= 2 && backend->threads_inside() == 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Running out of time, about 5 seconds, gives the same answer as a thread that ended without
    // reading.
    return false;
  }
};

TEST_F(CaptureThreadTest, MicrophoneChunksArriveEveryChunkLengthOnTheNamedThread) {
  // 300 ms at 0.5, then silence flagged by the device.
  add_devices(constant_script(0.5f, 300));
  // Declared before the handle, so it is destroyed after it; the sink points into this object.
  Collected collected;
  auto handle =
      start_microphone_capture(default_microphone_capture_config("{mic}"), collected.sink());
  ASSERT_TRUE(handle.ok()) << handle.error();
  ASSERT_TRUE(collected.wait_for(4));
  // Stopping comes before taking the lock. The sink needs the same mutex, so a stop that waits for
  // the thread could not finish while the test held it.
  stop_capture(std::move(*handle));

  std::lock_guard lock(collected.mutex);
  // More than the four awaited chunks may have arrived before the stop, so the loop covers
  // whatever was collected.
  for (std::size_t i = 0; i < collected.chunks.size(); ++i) {
    const CaptureChunk& chunk = collected.chunks[i];
    EXPECT_EQ(chunk.route, "uplink");
    // 6400 bytes are 3200 samples of 16 bits, which over 200 ms makes 16 samples per millisecond:
    // mono at 16 kHz.
    EXPECT_EQ(chunk.pcm.size(), 6400u);
    EXPECT_EQ(collected.labels[i], "uplink microphone");
    EXPECT_EQ(collected.threads[i], "uplink-microphone-capture");
    // Linux keeps at most 15 characters of a thread name, so the system's copy is cut short while
    // the platform layer's own name above stays whole.
    EXPECT_EQ(collected.system_names[i], "uplink-micropho");
    if (i > 0) {
      EXPECT_EQ(chunk.captured_at_ms - collected.chunks[i - 1].captured_at_ms, 200u);
    }
  }
  auto first = s16_samples(collected.chunks[0].pcm);
  // 0.5 * 32767 is 16383.5, and the fraction is dropped.
  EXPECT_EQ(first.front(), 16383);
  EXPECT_EQ(first.back(), 16383);
  auto second = s16_samples(collected.chunks[1].pcm);
  EXPECT_EQ(second[1599], 16383);  // 300 ms of signal end 100 ms into the second chunk
  EXPECT_EQ(second[1600], 0);
  EXPECT_EQ(s16_samples(collected.chunks[2].pcm), std::vector<std::int16_t>(3200, 0));
  EXPECT_TRUE(wait_threads_gone());
}

TEST_F(CaptureThreadTest, SilentPacketsBecomeZeros) {
  audio::VirtualEndpointSpec spec;
  spec.id = "{mic}";
  spec.friendly_name = "Mic";
  spec.flow = audio::DataFlow::capture;
  spec.mix_format = audio::float_mix_format(48000, 2);
  spec.capture_script = constant_script(0.5f, 1000);
  // The script holds 0.5 under these packets as well, so zeros in the first chunk show that the
  // silent flag wins over the data. Ten packets of 10 ms fill exactly one 100 ms chunk, 1600
  // samples, and the second chunk starts with the signal.
  for (std::uint64_t i = 0; i < 10; ++i) spec.silent_packets.insert(i);  // the first 100 ms
  backend->add_endpoint(spec);
  Collected collected;
  auto config = default_microphone_capture_config("{mic}");
  config.chunk_ms = 100;
  auto handle = start_microphone_capture(config, collected.sink());
  ASSERT_TRUE(handle.ok()) << handle.error();
  ASSERT_TRUE(collected.wait_for(2));
  stop_capture(std::move(*handle));
  std::lock_guard lock(collected.mutex);
  EXPECT_EQ(s16_samples(collected.chunks[0].pcm), std::vector<std::int16_t>(1600, 0));
  EXPECT_EQ(s16_samples(collected.chunks[1].pcm), std::vector<std::int16_t>(1600, 16383));
}

TEST_F(CaptureThreadTest, LoopbackCarriesWhatTheOutputPlays) {
  add_devices({});
  Collected collected;
  auto handle = start_loopback_capture(default_loopback_capture_config("{spk}"), collected.sink());
  ASSERT_TRUE(handle.ok()) << handle.error();

  // The capture must be reading before anything is played, or the start of the first clip could be
  // missed and the chunks would not fill up.
  ASSERT_TRUE(wait_reading());
  feed_output(*backend, "{spk}", 0.25f, 200);
  // Two clips of 200 ms fill two chunks. Each call also runs the clock 10 ms past its clip, and
  // the checks below require that this pause leaves no zeros between the clips.
  feed_output(*backend, "{spk}", 0.25f, 200);

  ASSERT_TRUE(collected.wait_for(2));
  stop_capture(std::move(*handle));
  std::lock_guard lock(collected.mutex);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(collected.chunks[i].route, "downlink");
    EXPECT_EQ(collected.labels[i], "downlink loopback");
    EXPECT_EQ(collected.threads[i], "downlink-loopback-capture");
    // 0.25 * 32767 is 8191.75, cut to 8191.
    EXPECT_EQ(s16_samples(collected.chunks[i].pcm), std::vector<std::int16_t>(3200, 8191));
  }
}

// The sound server cuts its packets at any length; the chunks sent on are still the device's audio
// whole, sample for sample as if it had been converted in one piece.
TEST_F(CaptureThreadTest, IrregularPacketsArriveWhole) {
  // Packet lengths in frames. 480 is the regular 10 ms at 48 kHz; the others are one frame off,
  // tiny, or add up to 480 only in pairs such as 467 and 13.
  const std::vector<std::uint32_t> cuts = {480, 467, 13, 2, 1, 479, 481, 480, 7};
  const audio::MixFormat formats[] = {audio::float_mix_format(48000, 2),
                                      audio::pcm_mix_format(44100, 1, 16)};
  for (const audio::MixFormat& format : formats) {
    // Runs the fixture's set-up again for each format, because "{mic}" is added anew and the
    // packet reads counted at the end must belong to this pass.
    SetUp();
    const std::string name = std::to_string(format.sample_rate) + " Hz";
    // One second of a 498 Hz tone: a cut anywhere shows as a wrong sample.
    std::vector<std::uint8_t> script;
    for (std::uint32_t i = 0; i < format.sample_rate; ++i) {
      // One period is about 96.4 frames at 48 kHz and 88.6 at 44.1 kHz, so no whole number of
      // frames makes a period and a lost or repeated packet cannot line up with the tone again
      // unnoticed.
      const double value = 0.8 * std::sin(2 * std::numbers::pi * 498 * i / format.sample_rate);
      for (std::uint16_t c = 0; c < format.channels; ++c) {
        auto bytes = format.bits_per_sample == 32
                         ? testing::f32_bytes({static_cast<float>(value)})
                         : testing::s16_bytes({static_cast<std::int16_t>(value * 32767)});
        script.insert(script.end(), bytes.begin(), bytes.end());
      }
    }
    // Sample width stands for the sample type here, which holds for the two formats in the list; a
    // 32-bit integer format would be taken for float.
    const bool is_float = format.bits_per_sample == 32;
    // The reference: the same bytes converted in a single call, with no packet borders at all.
    auto whole = CaptureConverter(SourceFormat{format.sample_rate, format.channels,
                                               format.bits_per_sample, is_float})
                     .convert(script);
    ASSERT_TRUE(whole.ok()) << name << ": " << whole.error();
    // A 100 ms chunk is 1600 samples, 3200 bytes. A full second would make ten chunks; the
    // division drops an incomplete last one, and nine are enough for the test.
    const std::size_t chunks = whole->size() / 3200;
    ASSERT_GE(chunks, 9u) << name;

    audio::VirtualEndpointSpec spec;
    spec.id = "{mic}";
    spec.friendly_name = "Mic";
    spec.flow = audio::DataFlow::capture;
    spec.mix_format = format;
    spec.capture_script = script;
    spec.packet_frames = cuts;
    backend->add_endpoint(spec);
    Collected collected;
    auto config = default_microphone_capture_config("{mic}");
    config.chunk_ms = 100;
    auto handle = start_microphone_capture(config, collected.sink());
    ASSERT_TRUE(handle.ok()) << name << ": " << handle.error();
    ASSERT_TRUE(collected.wait_for(chunks)) << name;
    stop_capture(std::move(*handle));

    std::lock_guard lock(collected.mutex);
    std::vector<std::uint8_t> sent;
    // Takes just the chunks the reference can fill; later ones would reach past the end of the
    // script.
    for (std::size_t i = 0; i < chunks; ++i) {
      sent.insert(sent.end(), collected.chunks[i].pcm.begin(), collected.chunks[i].pcm.end());
    }
    const std::vector<std::uint8_t> expected(whole->begin(), whole->begin() + sent.size());
    // Compared as a plain bool, so a failure prints the format's name and not two long byte
    // vectors.
    EXPECT_TRUE(sent == expected) << name;
    // 0.9 s in 10 ms packets would be 90 of them: the cuts above were what the capture read.
    EXPECT_GT(backend->calls(Step::capture_get_buffer), 120u) << name;
  }
}

TEST_F(CaptureThreadTest, StopReturnsWhileTheDeviceNeverRunsDry) {
  add_devices(constant_script(0.1f, 100));
  std::atomic<int> calls = 0;
  // Every chunk takes the device another 400 ms ahead, so packets are always pending.
  auto busy_sink = [&](const CaptureChunk&, std::string_view) {
    ++calls;
    backend->advance(std::chrono::milliseconds(400));
  };
  auto handle = start_microphone_capture(default_microphone_capture_config("{mic}"), busy_sink);
  ASSERT_TRUE(handle.ok());
  while (calls < 20) std::this_thread::yield();
  std::atomic<bool> stopped = false;
  // The stop runs on its own thread so that the test can time it: a hang becomes a failed check
  // after about 2 seconds instead of a test that never ends.
  std::thread stopper([&] {
    stop_capture(std::move(*handle));
    stopped = true;
  });
  for (int i = 0; i < 2000 && !stopped; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(stopped) << "stop_capture hung on a busy device";
  if (!stopped) backend->remove_endpoint("{mic}");  // unblock the thread so the test can end
  // Needed on both paths, since destroying a std::thread that was not joined terminates the
  // program.
  stopper.join();
}

TEST_F(CaptureThreadTest, DefaultIdInAnyCaseOpensTheKindsDefault) {
  add_devices(constant_script(0.5f, 200));
  // The defaults differ by direction: the microphone kind has to resolve to the capture default,
  // the loopback kind to the render default.
  backend->set_default(audio::DataFlow::capture, "{mic}");
  backend->set_default(audio::DataFlow::render, "{spk}");
  for (CaptureKind kind : {CaptureKind::microphone, CaptureKind::loopback}) {
    auto handle =
        start(kind, config_for(kind, " DeFaulT\t"), [](const CaptureChunk&, std::string_view) {});
    ASSERT_TRUE(handle.ok()) << handle.error();
    stop_capture(std::move(*handle));
  }
  EXPECT_EQ(backend->calls(Step::endpoint_by_id), 0u);
  // Two kinds, each opened once by the probe and once by the capture thread. None of the four
  // openings may look the word up as an endpoint id.
  EXPECT_EQ(backend->calls(Step::default_endpoint), 4u);

  // Only the whole word counts after trimming, so a longer id that starts with it is looked up
  // like any other and not found.
  auto not_default = start_microphone_capture(default_microphone_capture_config("defaultx"),
                                              [](const CaptureChunk&, std::string_view) {});
  ASSERT_FALSE(not_default.ok());
  EXPECT_EQ(not_default.error(),
            "UPLINK_MICROPHONE_DEVICE_NOT_FOUND|audio device not found (0x80070490)");
}

TEST_F(CaptureThreadTest, DroppedHandleLetsTheThreadEndByItself) {
  add_devices(constant_script(0.5f, 200));
  {
    // No stop_capture here: leaving the block destroys the handle, and that alone has to end the
    // thread. The sink holds no references, so it stays valid however long the thread takes.
    auto handle = start_microphone_capture(default_microphone_capture_config("{mic}"),
                                           [](const CaptureChunk&, std::string_view) {});
    ASSERT_TRUE(handle.ok());
  }
  EXPECT_TRUE(wait_threads_gone());
}

TEST_F(CaptureThreadTest, ConfigurationIsCheckedBeforeAnyDeviceWork) {
  add_devices({});
  auto refused = start_loopback_capture(default_loopback_capture_config("placeholder-x"),
                                        [](const CaptureChunk&, std::string_view) {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "DOWNLINK_LOOPBACK_DEVICE_INVALID|placeholder device id is not allowed");
  auto preflight = preflight_microphone_capture(default_microphone_capture_config(""));
  ASSERT_FALSE(preflight.ok());
  EXPECT_EQ(preflight.error(), "UPLINK_MICROPHONE_DEVICE_MISSING|inputDeviceId is required");
  // Covers both refusals above: neither the start nor the preflight got as far as entering the
  // audio layer, even for its probe.
  EXPECT_EQ(backend->calls(Step::enter_thread), 0u);
}

TEST_F(CaptureThreadTest, ProbesOpenStartAndStopWithoutReading) {
  add_devices({});
  EXPECT_TRUE(preflight_microphone_capture(default_microphone_capture_config("{mic}")).ok());
  EXPECT_TRUE(probe_loopback_capture(default_loopback_capture_config("{spk}")).ok());
  // One start and one stop per probe. The counts are checked before the failing probe below, which
  // would otherwise add its own calls.
  EXPECT_EQ(backend->calls(Step::start), 2u);
  EXPECT_EQ(backend->calls(Step::stop), 2u);
  EXPECT_EQ(backend->calls(Step::capture_client), 0u);
  EXPECT_EQ(backend->threads_inside(), 0);

  // A microphone id given to the loopback kind fails where loopback is set up.
  auto wrong = probe_loopback_capture(default_loopback_capture_config("{mic}"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(),
            "DOWNLINK_LOOPBACK_INITIALIZE_FAILED|loopback needs an output device (0x88890003)");
}

TEST_F(CaptureThreadTest, IntegerMixFormatPassesTheProbeAndFailsAtTheFirstPacket) {
  // A frame is 2 channels of 3 bytes, so 48 * 6 * 10 = 2880 bytes are 10 ms of audio, enough for
  // the first packet.
  add_input("{mic24}", "Mic 24", audio::pcm_mix_format(48000, 2, 24),
            std::vector<std::uint8_t>(48 * 6 * 10, 0));
  ::testing::internal::CaptureStderr();
  auto handle = start_microphone_capture(default_microphone_capture_config("{mic24}"),
                                         [](const CaptureChunk&, std::string_view) {});
  ASSERT_TRUE(handle.ok()) << handle.error();
  // Waits for the thread to end by itself before the stop; stopping earlier could end it before it
  // met the packet it must reject.
  ASSERT_TRUE(wait_threads_gone());
  stop_capture(std::move(*handle));
  (void)wait_console_written(std::chrono::seconds(5));
  // Read after waiting for the console, whose line may be written later than the thread's exit.
  // The result of that wait is ignored because a missing line fails this comparison anyway. The
  // message says loopback for a microphone too, as the converter's text does not depend on the
  // kind.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[doubao-asr] uplink microphone capture stopped: ASR_AUDIO_INVALID|unsupported "
            "loopback mix format\n");
}

// A fault at one step and call, for either kind; the probe makes the first call of each opening
// step, the capture thread the second.
struct StepFault {
  Step step;
  // Counted from zero per step, so 3 means the fourth call.
  std::uint64_t call;
  // The step yields null instead of the injected error. The text then carries 0x00000000, except
  // for the mix format, which has a wording of its own.
  bool null_result;
  std::string code;  // after the kind's prefix
  bool on_thread;    // reported by the thread's console line, not by the start
};

TEST_F(CaptureThreadTest, FaultAtEachStepGivesItsTextWhereItBelongs) {
  // Steps the probe never takes, such as capture_client and the packet calls, meet the thread at
  // call 0. Steps it shares with the thread need call 1 to get past the probe.
  const StepFault faults[] = {
      {Step::enter_thread, 0, false, "COM_INIT_FAILED", false},
      {Step::create_enumerator, 0, false, "ENUMERATOR_FAILED", false},
      {Step::create_enumerator, 0, true, "ENUMERATOR_FAILED", false},
      {Step::endpoint_by_id, 0, false, "DEVICE_NOT_FOUND", false},
      {Step::activate, 0, false, "ACTIVATE_FAILED", false},
      {Step::activate, 0, true, "ACTIVATE_FAILED", false},
      {Step::mix_format, 0, false, "MIX_FORMAT_FAILED", false},
      {Step::mix_format, 0, true, "MIX_FORMAT_FAILED", false},
      {Step::initialize, 0, false, "INITIALIZE_FAILED", false},
      {Step::start, 0, false, "START_FAILED", false},
      {Step::stop, 0, false, "STOP_FAILED", false},
      {Step::enter_thread, 1, false, "COM_INIT_FAILED", true},
      {Step::endpoint_by_id, 1, false, "DEVICE_NOT_FOUND", true},
      {Step::initialize, 1, false, "INITIALIZE_FAILED", true},
      {Step::capture_client, 0, false, "CAPTURE_CLIENT_FAILED", true},
      {Step::capture_client, 0, true, "CAPTURE_CLIENT_FAILED", true},
      {Step::start, 1, false, "START_FAILED", true},
      {Step::next_packet_size, 0, false, "PACKET_SIZE_FAILED", true},
      {Step::next_packet_size, 3, false, "PACKET_SIZE_FAILED", true},
      {Step::capture_get_buffer, 0, false, "GET_BUFFER_FAILED", true},
      {Step::capture_release_buffer, 0, false, "RELEASE_BUFFER_FAILED", true},
  };
  for (CaptureKind kind : {CaptureKind::microphone, CaptureKind::loopback}) {
    for (const StepFault& f : faults) {
      // Fresh set-up for each case, as the call numbers in the table start from zero and an
      // earlier fault must not linger.
      SetUp();
      add_devices(constant_script(0.5f, 500));
      const std::string id = kind == CaptureKind::microphone ? "{mic}" : "{spk}";
      // The message ends in a line break on purpose of the check: the expected detail below has
      // none, so it has to be trimmed before the code is added.
      backend->inject(f.step, f.call,
                      audio::Fault{{0x80070015, "device not ready\r\n"}, f.null_result});
      std::string detail = f.null_result ? "0x00000000" : "device not ready (0x80070015)";
      std::string expected = std::string(capture_code_prefix(kind)) + f.code + "|" + detail;
      if (f.null_result && f.step == Step::mix_format) {
        expected = std::string(capture_code_prefix(kind)) + "MIX_FORMAT_FAILED|null format";
      }
      const std::string name = std::string(capture_label(kind)) + " " + f.code + " call " +
                               std::to_string(f.call) + (f.null_result ? " (null)" : "");

      ::testing::internal::CaptureStderr();
      auto handle = start(kind, config_for(kind, id), [](const CaptureChunk&, std::string_view) {});
      // If the thread ended before reading, wait_reading gives false and nothing needs to be
      // played.
      if (kind == CaptureKind::loopback && handle.ok() && wait_reading()) {
        // The loopback has packets only while its output plays.
        feed_output(*backend, "{spk}", 0.25f, 200);
      }
      if (handle.ok()) {
        // The fault itself must end the thread. An entry that was refused still counts as a call,
        // so this wait also works for the enter_thread case.
        EXPECT_TRUE(wait_threads_gone()) << name;
        stop_capture(std::move(*handle));
      }
      (void)wait_console_written(std::chrono::seconds(5));
      // Taken before the ASSERTs below, which leave the test at once and would otherwise leave
      // stderr captured.
      std::string console = ::testing::internal::GetCapturedStderr();
      if (f.on_thread) {
        ASSERT_TRUE(handle.ok()) << name << ": " << handle.error();
        EXPECT_EQ(console, "[doubao-asr] " + std::string(capture_label(kind)) +
                               " capture stopped: " + expected + "\n")
            << name;
      } else {
        ASSERT_FALSE(handle.ok()) << name;
        EXPECT_EQ(handle.error(), expected) << name;
        EXPECT_EQ(console, "") << name;
        EXPECT_EQ(backend->calls(Step::capture_client), 0u) << name << ": no thread ran";
      }
      // Holds for both outcomes: whatever step failed, each successful entry into the audio layer
      // was matched by an exit.
      EXPECT_EQ(backend->threads_inside(), 0) << name;
    }
  }
}

}  // namespace
}  // namespace kestrel
