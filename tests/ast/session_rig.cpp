/*
 * Builds a fixture that runs whole translation sessions inside the test process. The constructor
 * scripts virtual capture endpoints with numbered audio, adds the playback endpoints, installs the
 * result as the process-wide audio backend and starts a fake service. The config methods describe
 * sessions that use those devices and that service's URL, and start, stop and stop_all pass
 * through run, which calls the real command bodies. Tests later recover the numbers with
 * chunk_number to see which audio arrived. Teardown has to go in the opposite order, sessions
 * first.
 */
#include "ast/session_rig.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cmath>
#include <future>

#include "ast/trusted_authority.h"
#include "commands/ast/ast2_commands.h"
#include "lib/runtime.h"
#include "support/run_task_command.h"

namespace kestrel::testing {

namespace audio = platform::audio;

// A chunk is 3200 samples of two bytes, low byte first, hence the 6400 bytes reserved for each.
// With first -1 and step -1 the third chunk is number -3, stored as -48, which is the bytes D0 FF
// repeated.
std::vector<std::uint8_t> numbered_chunks(int first, int count, int step) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(count) * 6400);
  for (int i = 0; i < count; ++i) {
    const auto value = static_cast<std::int16_t>((first + i * step) * 16);
    for (int s = 0; s < 3200; ++s) {
      out.push_back(static_cast<std::uint8_t>(value & 0xFF));
      out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    }
  }
  return out;
}

// Only the first sample is read, since a chunk repeats one value throughout. Rounding absorbs
// small conversion errors: 47 / 16.0 is 2.94 and still gives 3. Fewer than two bytes count as
// silence.
int chunk_number(const std::string& pcm) {
  if (pcm.size() < 2) return 0;
  auto value = static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[0]) |
                                         (static_cast<std::uint8_t>(pcm[1]) << 8));
  return static_cast<int>(std::lround(value / 16.0));
}

SessionRig::SessionRig(int script_chunks, int clock_speed) {
  auto device = std::make_shared<audio::VirtualAudioBackend>();
  auto input = [&](const char* id, const char* label, std::vector<std::uint8_t> script) {
    audio::VirtualEndpointSpec spec;
    spec.id = id;
    spec.friendly_name = label;
    spec.flow = audio::DataFlow::capture;
    // The same layout numbered_chunks writes, 16 kHz mono 16-bit, so the script needs no
    // resampling that would blend neighbouring chunks.
    spec.mix_format = audio::pcm_mix_format(16000, 1, 16);
    spec.capture_script = std::move(script);
    device->add_endpoint(std::move(spec));
  };
  auto output = [&](const char* id, const char* label, audio::MixFormat format) {
    audio::VirtualEndpointSpec spec;
    spec.id = id;
    spec.friendly_name = label;
    spec.flow = audio::DataFlow::render;
    spec.mix_format = format;
    device->add_endpoint(std::move(spec));
  };
  input(kOperatorMicrophone, "Operator Microphone", numbered_chunks(1, script_chunks));
  input(kCableOutput, "CABLE Output (VB-Audio Virtual Cable)",
        numbered_chunks(-1, script_chunks, -1));
  output(kCustomerCallOutput, "Customer Call Output", audio::float_mix_format(48000, 2));
  output(kOperatorHeadphones, "Operator Headphones", audio::float_mix_format(24000, 1));
  output(kCableInput, "CABLE Input (VB-Audio Virtual Cable)", audio::float_mix_format(24000, 1));
  audio_ = std::make_shared<RealTimeAudio>(device, clock_speed);
  audio::install_backend(audio_);
  service_ = std::make_unique<FakeAstService>(trusted_authority());
}

// Sessions are stopped while the service and the audio backend they use are still there. The
// backend is uninstalled last, so that the next rig in the process starts from none.
SessionRig::~SessionRig() {
  (void)stop_all();
  service_.reset();
  audio::install_backend(nullptr);
}

Json SessionRig::uplink_config() const {
  return Json{{"apiKey", "test-key"},
              {"endpoint", service_->url()},
              {"route", "uplink"},
              {"sourceLanguage", "zh"},
              {"targetLanguage", "en"},
              {"inputDeviceId", kOperatorMicrophone},
              {"playbackDeviceId", kCableInput}};
}

Json SessionRig::downlink_config() const {
  return Json{{"apiKey", "test-key"},
              {"endpoint", service_->url()},
              {"route", "downlink"},
              {"sourceLanguage", "en"},
              {"targetLanguage", "zh"},
              {"inputDeviceId", kCableOutput},
              {"playbackDeviceId", kOperatorHeadphones}};
}

Json SessionRig::downlink_loopback_config() const {
  Json config = downlink_config();
  // A loopback session names a render endpoint to listen to in place of a capture endpoint, so one
  // key replaces the other and the config never holds both.
  config.erase("inputDeviceId");
  config["loopbackDeviceId"] = kCustomerCallOutput;
  return config;
}

CommandResult SessionRig::run(const std::string& name, const TaskBody& body, const Json& args,
                              EventChannelPtr channel) {
  return run_task_command(CommandContext{app_, log_}, name, body, args, std::move(channel));
}

CommandResult SessionRig::start(const Json& config,
                                const std::shared_ptr<RecordingChannel>& channel) {
  // In the arguments onEvent is just the string "channel"; the object that receives the events is
  // handed over separately.
  return run("doubao_ast2_start", doubao_ast2_start,
             Json{{"config", config}, {"onEvent", "channel"}}, channel);
}

CommandResult SessionRig::stop(const std::string& session_id) {
  return run("doubao_ast2_stop", doubao_ast2_stop, Json{{"sessionId", session_id}}, nullptr);
}

CommandResult SessionRig::stop_all() {
  return run("doubao_ast2_stop_all", doubao_ast2_stop_all, Json::object(), nullptr);
}

}  // namespace kestrel::testing
