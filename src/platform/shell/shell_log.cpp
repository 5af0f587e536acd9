/*
 * Marks the shell's lines with a prefix and splits them between the console's output and error
 * streams.
 */
#include "platform/shell/shell_log.h"

#include "logging/console.h"

namespace kestrel::platform {

void shell_log_info(const std::string& text) {
  write_console_line(ConsoleStream::output, "[shell] " + text);
}
void shell_log_error(const std::string& text) {
  write_console_line(ConsoleStream::error, "[shell] " + text);
}

}  // namespace kestrel::platform
