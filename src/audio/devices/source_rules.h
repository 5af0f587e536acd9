// Which endpoints may feed a route: the uplink takes a microphone; the downlink takes the loopback
// of an explicit customer output or of the input side of a virtual cable, never a monitor, a
// physical speaker or headphone, or a shared listening endpoint.
#pragma once

#include <string>
#include <string_view>

#include "audio/devices/audio_device_info.h"
#include "lib/result.h"

namespace kestrel {

struct UplinkSourceCandidate {
  AudioDeviceInfo device;
  std::string accepted_by_rule;  // "microphone-input" or "rejected"
};

struct DownlinkSourceCandidate {
  AudioDeviceInfo device;
  // "explicit-customer-output", "manual-virtual-customer-candidate" or "rejected"
  std::string accepted_by_rule;
  bool customer_output = false;
  bool virtual_customer_candidate = false;
  bool monitor = false;
  bool generic_output = false;
  bool physical_playback_risk = false;
  bool shared_output_risk = false;
};

UplinkSourceCandidate classify_uplink_source(const AudioDeviceInfo& device);
DownlinkSourceCandidate classify_downlink_source(const AudioDeviceInfo& device);

// The candidate, or the UPLINK_SOURCE_DEVICE_INVALID / DOWNLINK_SOURCE_DEVICE_INVALID text with
// the reason and the device's fields.
Result<UplinkSourceCandidate> validate_uplink_source_device(const AudioDeviceInfo& device);
Result<DownlinkSourceCandidate> validate_downlink_source_device(const AudioDeviceInfo& device);

// find_audio_device, then validate_uplink_source_device; either text unchanged.
Result<UplinkSourceCandidate> resolve_uplink_source_device(std::string_view id);

}  // namespace kestrel
