/*
 * Formats a failure as text, trimming a copy so that the caller's error stays unchanged.
 */
#include "platform/audio/platform_error.h"

#include <fmt/format.h>

#include <cstdio>

namespace kestrel::platform::audio {

std::string hex_code(std::uint32_t code) { return fmt::format("0x{:08X}", code); }

std::string windows_error_text(const PlatformError& error) {
  std::string description = error.description;
  // Tests for empty first, since back() needs a character; a description of only blanks ends as
  // the bare code.
  while (!description.empty() && (description.back() == ' ' || description.back() == '\t' ||
                                  description.back() == '\r' || description.back() == '\n')) {
    description.pop_back();
  }
  if (description.empty()) return hex_code(error.code);
  return fmt::format("{} ({})", description, hex_code(error.code));
}

}  // namespace kestrel::platform::audio
