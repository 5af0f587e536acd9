/*
 * Each call becomes one newline-terminated record, written in a single fwrite and flushed at once.
 */
#include "audio/console_line.h"

#include <cstdio>

#include "logging/session_log.h"

namespace kestrel {
namespace {

void write_line(std::FILE* stream, const std::string& line) {
  // Escaping comes before the newline is appended; the other order would escape the terminator as
  // well.
  std::string text = escape_line_breaks(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void write_console_error_line(const std::string& line) { write_line(stderr, line); }

void write_console_output_line(const std::string& line) { write_line(stdout, line); }

}  // namespace kestrel
