/*
 * Compares bytes as unsigned, so those from 0x80 up pass; an empty value passes too.
 */
#include "net/upgrade_header.h"

namespace kestrel {

bool is_safe_header_value(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace kestrel
