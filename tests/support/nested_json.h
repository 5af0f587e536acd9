// JSON nested to a chosen depth, the shape a hostile service sends to exhaust the stack: objects
// and arrays alternate ({"r":[{"r":[...]}]}), so a limit that counted only one kind of bracket
// would let it through.
#pragma once

#include <cstddef>
#include <string>

namespace kestrel::testing {

inline std::string nested_json(std::size_t depth) {
  std::string out;
  out.reserve(depth * 6);
  for (std::size_t level = 0; level < depth; ++level) out += level % 2 == 0 ? "{\"r\":" : "[";
  out += "1";
  for (std::size_t level = depth; level-- > 0;) out += level % 2 == 0 ? "}" : "]";
  return out;
}

}  // namespace kestrel::testing
