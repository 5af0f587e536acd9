/*
 * Compares by hand, folding only A to Z, so the locale plays no part; the size check first keeps
 * the indexing in range.
 */
#include "audio/devices/device_id.h"

namespace kestrel {

bool is_default_device_id(std::string_view trimmed_id) {
  constexpr std::string_view kDefault = "default";
  if (trimmed_id.size() != kDefault.size()) return false;
  for (std::size_t i = 0; i < kDefault.size(); ++i) {
    char c = trimmed_id[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDefault[i]) return false;
  }
  return true;
}

}  // namespace kestrel
