#include "audio/console_line.h"

#include <cstdio>

namespace kestrel {

void write_console_error_line(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace kestrel
