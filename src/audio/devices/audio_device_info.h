// One audio endpoint as the page and the route rules see it.
#pragma once

#include <string>
#include <string_view>

#include "lib/json.h"

namespace kestrel {

struct AudioDeviceInfo {
  std::string id;            // compared byte for byte
  std::string label;         // see device_label
  std::string category;      // "microphone", "monitor", "customer-output" or "output"
  std::string direction;     // "input" or "output"
  std::string availability;  // always "available": only active endpoints are listed

  bool operator==(const AudioDeviceInfo&) const = default;
};

inline constexpr std::string_view kFallbackDeviceLabel = "Windows audio endpoint";

// The friendly name trimmed of Unicode white space, or the fallback label when that is empty or
// equals the endpoint id.
std::string device_label(std::string_view id, std::string_view raw_name);

// "microphone" for every input; for outputs, keyword lists over the lower-cased label.
std::string device_category(std::string_view label, std::string_view direction);

// Full Unicode lower-casing, as the keyword rules compare labels.
std::string lowercase_label(std::string_view label);

// {"id","label","category","direction","availability"} in that order.
OrderedJson audio_device_info_json(const AudioDeviceInfo& device);
std::string write_audio_device_info(const AudioDeviceInfo& device);

}  // namespace kestrel
