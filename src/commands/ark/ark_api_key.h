// The service key of the translation command. The environment is its only source; the value is
// checked so that it can only ever become one header value, and it is never logged, shown or put
// into an error text.
#pragma once

#include <string>

#include "lib/result.h"

namespace kestrel {

inline constexpr const char* kArkApiKeyVariable = "ARK_API_KEY";

// ARK_API_KEY, normalised (trimmed, inner white space collapsed to one blank). Unset, not UTF-8 or
// blank: "ARK_API_KEY_MISSING|set ARK_API_KEY". Holding a control character:
// "ARK_API_KEY_INVALID|ARK_API_KEY holds a control character".
Result<std::string> read_ark_api_key();

}  // namespace kestrel
