// A header of the WebSocket upgrade request, and the check every value passes before a connection
// is even opened: a value with a line break would end the header early and let the rest pass as
// request lines of its own.
#pragma once

#include <string>
#include <string_view>

namespace kestrel {

struct UpgradeHeader {
  std::string name;
  std::string value;
};

// False for a byte below 0x20 other than TAB, or 0x7F.
bool is_safe_header_value(std::string_view value);

}  // namespace kestrel
