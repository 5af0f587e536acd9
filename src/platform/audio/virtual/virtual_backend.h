// An in-memory sound system for tests: scripted endpoints, a fault at any step and call index,
// render endpoints that record what they played and feed their loopback, and a simulated clock
// under which every wait is exact and instant. The clock moves only when a thread sleeps, so timing
// is exact while one thread at a time waits on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/audio/audio_backend.h"

namespace kestrel::platform::audio {

// Every call of the layer, for counting and fault injection.
enum class Step {
  enter_thread,
  create_enumerator,
  enumerate,
  count,
  item,
  endpoint_id,
  friendly_name,
  default_endpoint,
  endpoint_by_id,
  activate,
  mix_format,
  initialize,
  render_client,
  capture_client,
  buffer_size,
  padding,
  start,
  stop,
  render_get_buffer,
  render_release_buffer,
  next_packet_size,
  capture_get_buffer,
  capture_release_buffer,
};

struct Fault {
  PlatformError error;
  // Report success without the object (or without a mix format) instead of failing.
  bool null_result = false;
};

struct VirtualEndpointSpec {
  std::string id;
  std::optional<std::string> friendly_name;  // nothing: reading the name fails
  DataFlow flow = DataFlow::render;
  std::optional<MixFormat> mix_format;  // nothing: the query answers no format
  // Capture endpoints: device-format bytes delivered in packets of `packet_frames`, paced by the
  // clock; after the script, packets keep coming flagged silent.
  std::vector<std::uint8_t> capture_script;
  // Packet lengths in frames, taken in turn and then again from the first, as a sound server cuts
  // its packets; empty: 10 ms at the mix format's rate. A length of 0 counts as 1.
  std::vector<std::uint32_t> packet_frames;
  std::set<std::uint64_t> silent_packets;  // packet indexes flagged silent
  bool stalled = false;                    // a render endpoint that never plays what it gets
};

MixFormat float_mix_format(std::uint32_t sample_rate, std::uint16_t channels);
MixFormat pcm_mix_format(std::uint32_t sample_rate, std::uint16_t channels,
                         std::uint16_t bits_per_sample);

class VirtualAudioBackend : public AudioBackend,
                            public std::enable_shared_from_this<VirtualAudioBackend> {
 public:
  VirtualAudioBackend();
  ~VirtualAudioBackend() override;

  void add_endpoint(VirtualEndpointSpec spec);
  // The endpoint leaves the list; streams on it fail from now on with the device-removed code.
  void remove_endpoint(const std::string& id);
  void set_default(DataFlow flow, const std::string& id);

  // Fails the `call_index`-th call (counted from 0 over the backend's life) of `step`.
  void inject(Step step, std::uint64_t call_index, Fault fault);
  void inject_always(Step step, Fault fault);
  std::uint64_t calls(Step step) const;

  // What a render endpoint has played so far, in its mix format.
  std::vector<std::uint8_t> played(const std::string& id);
  // Frames still queued in the streams of an endpoint (written, not yet played).
  std::uint64_t queued_frames(const std::string& id);
  int active_streams() const;
  int threads_inside() const;  // enter_thread calls not yet balanced by leave_thread

  std::chrono::milliseconds elapsed() const;
  void advance(std::chrono::milliseconds duration);

  PlatformStatus enter_thread() override;
  void leave_thread() override;
  PlatformResult<std::unique_ptr<DeviceEnumerator>> create_enumerator() override;
  void sleep_for(std::chrono::milliseconds duration) override;
  std::chrono::steady_clock::time_point steady_now() override;
  std::uint64_t unix_millis_now() override;

  // Internal state shared with the objects the backend hands out.
  struct State;
  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrel::platform::audio
