// Inflating a gzip payload that came from a peer. The output is capped, so a small hostile frame
// cannot make the reader allocate without bound; each service family adds its own error code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace kestrel {

// The inflated bytes, or a detail text without a code: the inflater's own text for a bad header
// or corrupt data, "unexpected end of data" for a truncated payload, and "payload inflates past
// {cap} bytes" for one larger than `cap`.
Result<std::string> gunzip_capped(std::string_view bytes, std::size_t cap);

}  // namespace kestrel
