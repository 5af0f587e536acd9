// Everything a recognition session meets, in the test process: the in-memory sound system on the
// wall clock with an operator's devices, the fake recognition service as the deployment's speech
// host, and the three commands run as tasks of the runtime.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ast/real_time_audio.h"
#include "ast/recording_channel.h"
#include "fakes/fake_asr_service.h"
#include "lib/command.h"

namespace kestrel::testing {

inline constexpr const char* kAsrMicrophone = "mic-operator";
inline constexpr const char* kAsrCustomerOutput = "customer-call-out";
inline constexpr const char* kAsrTestKey = "asr-test-key-7d1c";

// The one fake service of the test process; the deployment's speech host names it, so it must be
// made before anything reads the deployment.
FakeAsrService& asr_service();

class AsrSessionRig {
 public:
  // `microphone_label` lets a test give the microphone an awkward name.
  explicit AsrSessionRig(int script_chunks = 20,
                         const std::string& microphone_label = "Operator Microphone");
  ~AsrSessionRig();

  RealTimeAudio& audio() { return *audio_; }

  Json uplink_config() const;
  Json downlink_config() const;

  CommandResult start(const Json& config, const std::shared_ptr<RecordingChannel>& channel);
  CommandResult send_audio(const std::string& session_id, const std::string& route,
                           const std::vector<std::uint8_t>& pcm, std::int64_t received_at);
  CommandResult stop(const std::string& session_id);

 private:
  std::shared_ptr<RealTimeAudio> audio_;
};

}  // namespace kestrel::testing
