/*
 * Sets up what a recognition session needs inside the test process and runs the start, audio and
 * stop commands against it. The constructor makes sure the shared fake service exists, then
 * installs an audio backend with one microphone and one output. The config builders name those two
 * devices, and the command methods pack their arguments as JSON and hand them to one common
 * runner. The destructor stops the sessions still running before it takes the backend away.
 */
#include "asr/asr_session_rig.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>

#include "ast/session_rig.h"
#include "ast/trusted_authority.h"
#include "commands/asr/asr_commands.h"
#include "commands/asr/asr_session.h"
#include "lib/runtime.h"
#include "support/fake_app.h"
#include "support/run_task_command.h"

namespace kestrel::testing {

namespace audio = platform::audio;

FakeAsrService& asr_service() {
  // Made on the first call and deliberately not deleted, so it outlives the rigs and no destructor
  // runs for it at exit. The environment variable is set in the same step, before any caller gets
  // the service.
  static FakeAsrService* service = [] {
    auto* made = new FakeAsrService(trusted_authority());
    ::setenv("KESTREL2_SPEECH_HOST", made->host().c_str(), 1);
    return made;
  }();
  return *service;
}

AsrSessionRig::AsrSessionRig(int script_chunks, const std::string& microphone_label) {
  (void)asr_service();
  auto device = std::make_shared<audio::VirtualAudioBackend>();
  audio::VirtualEndpointSpec mic;
  mic.id = kAsrMicrophone;
  mic.friendly_name = microphone_label;
  mic.flow = audio::DataFlow::capture;
  mic.mix_format = audio::pcm_mix_format(16000, 1, 16);
  // The chunks are numbered from 1, which lets a test tell from the received bytes which chunk
  // arrived and in what order.
  mic.capture_script = numbered_chunks(1, script_chunks);
  device->add_endpoint(std::move(mic));
  audio::VirtualEndpointSpec out;
  out.id = kAsrCustomerOutput;
  out.friendly_name = "Customer Call Output";
  out.flow = audio::DataFlow::render;
  // Stereo float at 48000 Hz, unlike the mono 16-bit sound at 16000 Hz that downlink_config asks
  // for.
  out.mix_format = audio::float_mix_format(48000, 2);
  device->add_endpoint(std::move(out));
  audio_ = std::make_shared<RealTimeAudio>(device, 1);
  audio::install_backend(audio_);
}

AsrSessionRig::~AsrSessionRig() {
  // Whatever a test left running ends here, so the next test starts from an empty registry.
  std::promise<void> done;
  // The coroutine uses done by reference, so the wait below must not be left out: it keeps this
  // stack frame alive until the sessions have stopped. It blocks its thread, so the runtime has to
  // run on another one.
  boost::asio::co_spawn(
      runtime::io(),
      [&]() -> boost::asio::awaitable<void> {
        (void)co_await stop_all_asr_sessions();
        done.set_value();
      },
      boost::asio::detached);
  done.get_future().wait();
  // Comes after the wait, so that the backend is not removed while a session still captures from
  // it.
  audio::install_backend(nullptr);
}

Json AsrSessionRig::uplink_config() const {
  return Json{
      {"apiKey", kAsrTestKey},           {"route", "uplink"},    {"sourceLanguage", "zh"},
      {"inputDeviceId", kAsrMicrophone}, {"sampleRate", 16000},  {"channels", 1},
      {"audioFormat", "pcm_s16le"},      {"endWindowSize", 800}, {"forceToSpeechTime", 300}};
}

Json AsrSessionRig::downlink_config() const {
  return Json{{"apiKey", kAsrTestKey},     {"route", "downlink"},
              {"sourceLanguage", "en-US"}, {"loopbackDeviceId", kAsrCustomerOutput},
              {"sampleRate", 16000},       {"channels", 1},
              {"audioFormat", "pcm_s16le"}};
}

namespace {

CommandResult run(const std::string& name, const TaskBody& body, const Json& args,
                  EventChannelPtr channel) {
  // One app and one log serve the commands of all rigs, so what a command leaves in them carries
  // over to the next test.
  static FakeApp app{std::nullopt};
  static LogState log;
  return run_task_command(CommandContext{app, log}, name, body, args, std::move(channel));
}

}  // namespace

CommandResult AsrSessionRig::start(const Json& config,
                                   const std::shared_ptr<RecordingChannel>& channel) {
  // "ch" only fills the argument's place; the events go to the channel passed beside the
  // arguments.
  return run("doubao_asr_start", doubao_asr_start, Json{{"config", config}, {"onEvent", "ch"}},
             channel);
}

CommandResult AsrSessionRig::send_audio(const std::string& session_id, const std::string& route,
                                        const std::vector<std::uint8_t>& pcm,
                                        std::int64_t received_at) {
  return run(
      "doubao_asr_send_audio", doubao_asr_send_audio,
      Json{{"sessionId", session_id}, {"route", route}, {"pcm", pcm}, {"receivedAt", received_at}},
      nullptr);
}

CommandResult AsrSessionRig::stop(const std::string& session_id) {
  return run("doubao_asr_stop", doubao_asr_stop, Json{{"sessionId", session_id}}, nullptr);
}

}  // namespace kestrel::testing
