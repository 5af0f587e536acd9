// Everything a speech-translation session meets, in the test process: the in-memory sound system
// on the wall clock with an operator's devices, the fake service, and the three commands.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ast/real_time_audio.h"
#include "ast/recording_channel.h"
#include "fakes/fake_ast_service.h"
#include "lib/command.h"
#include "logging/log_state.h"
#include "support/fake_app.h"

namespace kestrel::testing {

// Device ids of the rig.
inline constexpr const char* kOperatorMicrophone = "mic-operator";
inline constexpr const char* kCableOutput = "cable-output";  // input side: customer's voice
inline constexpr const char* kCustomerCallOutput = "customer-call-out";    // loopback source
inline constexpr const char* kOperatorHeadphones = "operator-headphones";  // downlink playback
inline constexpr const char* kCableInput = "cable-input";                  // uplink playback

// 16 kHz mono chunks of 200 ms, chunk i holding the number first + i x step (|n| < 2048) in every
// sample as n x 16, so that the number survives the capture conversion; `count` of them.
std::vector<std::uint8_t> numbered_chunks(int first, int count, int step = 1);
// The number of a captured chunk of numbered_chunks (0 for silence).
int chunk_number(const std::string& pcm);

class SessionRig {
 public:
  // `script_chunks` numbered chunks on each capture endpoint (the operator microphone counting
  // 1, 2, 3, ..., the cable's output side -1, -2, -3, ...), silence after them.
  explicit SessionRig(int script_chunks = 50, int clock_speed = 1);
  ~SessionRig();

  RealTimeAudio& audio() { return *audio_; }
  FakeAstService& service() { return *service_; }

  // Start configurations against the fake service, with an API key.
  Json uplink_config() const;
  Json downlink_config() const;  // downlink from the cable's input side
  Json downlink_loopback_config() const;

  CommandResult start(const Json& config, const std::shared_ptr<RecordingChannel>& channel);
  CommandResult stop(const std::string& session_id);
  CommandResult stop_all();

  LogState& log() { return log_; }

 private:
  CommandResult run(const std::string& name, const TaskBody& body, const Json& args,
                    EventChannelPtr channel);

  std::shared_ptr<RealTimeAudio> audio_;
  std::unique_ptr<FakeAstService> service_;
  FakeApp app_{std::nullopt};
  LogState log_;
};

}  // namespace kestrel::testing
