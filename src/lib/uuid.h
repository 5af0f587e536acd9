// Random identifiers.
#pragma once

#include <string>

namespace kestrel {

// A new random (version 4) UUID as lower-case hyphenated text.
std::string new_uuid();

}  // namespace kestrel
