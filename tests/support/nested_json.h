// JSON nested to a chosen depth, the shape a hostile service sends to exhaust the stack: objects
// and arrays alternate ({"r":[{"r":[...]}]}), so a limit that counted only one kind of bracket
// would let it through.
#pragma once

#include <cstddef>
#include <string>

#include "lib/json.h"

namespace kestrel::testing {

inline std::string nested_json(std::size_t depth) {
  std::string out;
  out.reserve(depth * 6);
  for (std::size_t level = 0; level < depth; ++level) out += level % 2 == 0 ? "{\"r\":" : "[";
  out += "1";
  for (std::size_t level = depth; level-- > 0;) out += level % 2 == 0 ? "}" : "]";
  return out;
}

// The depths every decoder of peer JSON is tried with: at the limit, one past it, and the 200,000
// levels that fit in a few hundred bytes of gzip and once overflowed the stack.
struct NestedPayloads {
  std::string deepest = nested_json(kMaxPeerJsonDepth);
  std::string too_deep = nested_json(kMaxPeerJsonDepth + 1);
  std::string abyss = nested_json(200'000);
};

}  // namespace kestrel::testing
