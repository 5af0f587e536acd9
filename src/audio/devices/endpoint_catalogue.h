// The endpoint catalogue: the active capture endpoints, then the active render endpoints, listed
// afresh on every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/devices/audio_device_info.h"
#include "lib/result.h"

namespace kestrel {

// One endpoint between enumeration and its record.
struct RawEndpoint {
  enum class Name { read, unreadable, skip };
  std::string id;
  Name outcome = Name::read;
  std::string friendly_name;  // when read
};

std::optional<AudioDeviceInfo> build_audio_device_info(std::string_view direction,
                                                       const RawEndpoint& raw);

// The list, or the DEVICE_ENUM_EMPTY text when it is empty (with the direction errors joined).
Result<std::vector<AudioDeviceInfo>> finish_device_list(std::vector<AudioDeviceInfo> list,
                                                        const std::vector<std::string>& errors);

// Inputs first, then outputs, each in the sound system's order; or a DEVICE_ENUM_ text.
Result<std::vector<AudioDeviceInfo>> list_audio_devices();

std::optional<AudioDeviceInfo> find_device_by_id(std::vector<AudioDeviceInfo> list,
                                                 std::string_view id);

// Looks the trimmed id up in a fresh listing. Fails with the DOWNLINK_SOURCE_DEVICE_MISSING,
// _ENUM_FAILED or _NOT_FOUND text, whichever route asks.
Result<AudioDeviceInfo> find_audio_device(std::string_view id);

}  // namespace kestrel
