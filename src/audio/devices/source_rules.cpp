/*
 * Decides whether an endpoint may feed the uplink or the downlink. The classify functions never
 * fail: they record which rule accepts a device and, for the downlink, the flags behind that. The
 * validate functions run them and then either return the candidate or an error text naming the
 * first objection, followed by the device's fields. Labels are judged by lower-cased substrings,
 * so a keyword also matches inside a longer word.
 */
#include "audio/devices/source_rules.h"

#include <fmt/format.h>

#include "audio/devices/endpoint_catalogue.h"

namespace kestrel {

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// The input side of a virtual audio cable, except the Hi-Fi cable, which operators keep for
// listening.
bool virtual_cable_rule_accepts(std::string_view lower) {
  if (!contains_any(lower, {"vb-audio", "vb-cable", "virtual cable"})) return false;
  // Has to come before the "cable input" test, which a label such as "hi-fi cable input (virtual
  // cable)" would otherwise pass.
  if (contains_any(lower, {"hi-fi", "hifi"})) return false;
  if (contains(lower, "cable input")) return true;
  // Covers 16-channel inputs whose label lacks the word "input": "cable in 16ch (virtual cable)"
  // passes through "in 16". Labels containing "output" are refused here, as they name the cable's
  // other end.
  return contains(lower, "cable") && !contains(lower, "output") &&
         contains_any(lower, {"in 16", "in16", "16ch", "16 ch"});
}

const char* flag(bool value) { return value ? "true" : "false"; }

std::string device_fields(const AudioDeviceInfo& device) {
  return fmt::format("; id={}; label={}; category={}; direction={}; availability={}", device.id,
                     device.label, device.category, device.direction, device.availability);
}

}  // namespace

UplinkSourceCandidate classify_uplink_source(const AudioDeviceInfo& device) {
  // The same three conditions as in validate_uplink_source_device, which splits them up to name
  // the one that failed. Change both together, or an accepted device could carry the rule
  // "rejected".
  bool accepted = device.direction == "input" && device.category == "microphone" &&
                  device.availability == "available";
  return UplinkSourceCandidate{device, accepted ? "microphone-input" : "rejected"};
}

DownlinkSourceCandidate classify_downlink_source(const AudioDeviceInfo& device) {
  DownlinkSourceCandidate candidate;
  candidate.device = device;
  std::string lower = lowercase_label(device.label);
  bool output = device.direction == "output";
  candidate.customer_output = device.category == "customer-output" && output;
  candidate.monitor = device.category == "monitor";
  candidate.generic_output = device.category == "output" && output;
  // The risk flags look at the label alone, whatever the category or direction. "speaker" also
  // catches "Loudspeaker", and "mix" below also catches "Mixer".
  candidate.physical_playback_risk =
      contains_any(lower, {"speaker", "speakers", "realtek", "headphone", "headphones", "headset",
                           "扬声器", "喇叭", "耳机"});
  candidate.shared_output_risk =
      contains_any(lower, {"shared", "prompt", "mix", "stereo mix", "what u hear"});
  // Only outputs in the plain "output" category get this far, so a cable whose label holds a
  // monitor or customer word is judged by that category instead.
  candidate.virtual_customer_candidate =
      output && device.category == "output" && !candidate.physical_playback_risk &&
      !candidate.shared_output_risk && virtual_cable_rule_accepts(lower);
  // The risk flags do not affect this branch, so the rule name alone does not admit a device.
  // "Customer Headset" in category "customer-output" gets "explicit-customer-output" here, yet
  // validate_downlink_source_device refuses it as physical playback.
  if (candidate.customer_output) {
    candidate.accepted_by_rule = "explicit-customer-output";
  } else if (candidate.virtual_customer_candidate) {
    candidate.accepted_by_rule = "manual-virtual-customer-candidate";
  } else {
    candidate.accepted_by_rule = "rejected";
  }
  return candidate;
}

Result<UplinkSourceCandidate> validate_uplink_source_device(const AudioDeviceInfo& device) {
  UplinkSourceCandidate candidate = classify_uplink_source(device);
  // Stays null while nothing speaks against the device; the chain stops at the first objection, so
  // only one reason is reported.
  const char* reason = nullptr;
  if (device.direction != "input") {
    reason = "route=uplink requires input endpoint";
  } else if (device.availability != "available") {
    reason = "route=uplink requires available endpoint";
  } else if (device.category != "microphone") {
    reason = "route=uplink requires microphone endpoint";
  }
  if (!reason) return candidate;
  return fail(fmt::format("UPLINK_SOURCE_DEVICE_INVALID|{}{}; accepted_by_rule={}", reason,
                          device_fields(device), candidate.accepted_by_rule));
}

Result<DownlinkSourceCandidate> validate_downlink_source_device(const AudioDeviceInfo& device) {
  DownlinkSourceCandidate candidate = classify_downlink_source(device);
  const char* reason = nullptr;
  if (device.direction != "output") {
    reason = "route=downlink requires output endpoint";
  } else if (device.availability != "available") {
    reason = "route=downlink requires available endpoint";
  } else if (candidate.monitor) {
    reason = "route=downlink rejects monitor endpoint";
  } else if (candidate.physical_playback_risk) {
    reason = "route=downlink rejects physical playback endpoint";
  } else if (candidate.shared_output_risk) {
    reason = "route=downlink rejects shared listening endpoint";
  } else if (!candidate.customer_output && !candidate.virtual_customer_candidate) {
    reason =
        "route=downlink requires explicit customer-output endpoint or manual virtual customer "
        "candidate";
  }
  if (!reason) return candidate;
  return fail(fmt::format(
      "DOWNLINK_SOURCE_DEVICE_INVALID|{}{}; virtual_customer_candidate={}; accepted_by_rule={}",
      reason, device_fields(device), flag(candidate.virtual_customer_candidate),
      candidate.accepted_by_rule));
}

// The lookup's errors keep their DOWNLINK_SOURCE_ prefix even though the uplink is asking, so
// callers cannot tell the route from the prefix.
Result<UplinkSourceCandidate> resolve_uplink_source_device(std::string_view id) {
  auto device = find_audio_device(id);
  if (!device) return std::move(device).take_error();
  return validate_uplink_source_device(*device);
}

}  // namespace kestrel
