#include "platform/shell/shell_log.h"

#include <cstdio>

#include "logging/session_log.h"

namespace kestrel::platform {

namespace {

void write_line(std::FILE* stream, const std::string& text) {
  // One write per line, with line breaks escaped, so outside text cannot forge a line.
  std::string line = "[shell] " + escape_line_breaks(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

void shell_log_info(const std::string& text) { write_line(stdout, text); }
void shell_log_error(const std::string& text) { write_line(stderr, text); }

}  // namespace kestrel::platform
