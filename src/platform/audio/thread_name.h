// Thread names. Linux keeps 15 bytes of a thread's name; the system gets the name shortened to
// that, while logs and tests read the full name given here.
#pragma once

#include <string>

namespace kestrel::platform {

// Names the calling thread.
void set_current_thread_name(const std::string& name);
// The full name given to the calling thread, or "" when it was never named.
const std::string& current_thread_name();
// The name as the system keeps it: at most 15 bytes, never cut inside a UTF-8 sequence.
std::string system_thread_name(const std::string& name);

}  // namespace kestrel::platform
