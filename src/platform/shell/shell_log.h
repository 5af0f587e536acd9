// The shell's own plain lines ("[shell] ..."): console only, like every plain line outside the
// speech-translation sessions.
#pragma once

#include <string>

namespace kestrel::platform {

void shell_log_info(const std::string& text);
void shell_log_error(const std::string& text);

}  // namespace kestrel::platform
