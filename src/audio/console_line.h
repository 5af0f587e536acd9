// The plain lines that the capture threads and playback workers write: to standard error only,
// one whole line per write, no time stamp.
#pragma once

#include <string>

namespace kestrel {

void write_console_error_line(const std::string& line);

}  // namespace kestrel
