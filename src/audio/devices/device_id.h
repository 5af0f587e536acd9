// How device ids are read wherever a device is opened.
#pragma once

#include <string_view>

namespace kestrel {

// "default" in any mix of ASCII upper and lower case (after trimming): the system's default
// device of the kind being opened.
bool is_default_device_id(std::string_view trimmed_id);

}  // namespace kestrel
