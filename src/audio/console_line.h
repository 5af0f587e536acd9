// The plain lines that the capture threads, playback workers and recognition sessions write to the
// console: one whole line per write, no time stamp, never to the session log. Line breaks inside
// the text (device labels, service text) are written as the escapes \r and \n, so outside text
// cannot add lines.
#pragma once

#include <string>

namespace kestrel {

void write_console_error_line(const std::string& line);
void write_console_output_line(const std::string& line);

}  // namespace kestrel
