// The translation command's only argument as the page sends it. Read strictly: the page builds it
// with a fixed set of keys, so anything else (an `apiKey` smuggled in, a fractional time) is
// refused before a line is logged or a request is made.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/json.h"
#include "lib/result.h"

namespace kestrel {

struct ArkStableSourceCommandRequest {
  std::string endpoint;
  std::string endpointId;
  std::string route;
  std::string sourceText;
  std::string sourceOrigin;
  std::int64_t startTime = 0;
  std::int64_t endTime = 0;
  std::string utteranceKey;
  std::string targetLanguage;
};

// The keys in declared order: the positional form's element order.
inline constexpr std::array<std::string_view, 9> kArkCommandRequestFields = {
    "endpoint",  "endpointId", "route",        "sourceText",    "sourceOrigin",
    "startTime", "endTime",    "utteranceKey", "targetLanguage"};

// An object with exactly the nine keys, or an array of nine values in declared order. The error is
// the reader's detail, naming the offending key ("missing field `route`", "unknown field `apiKey`,
// ..."); it never quotes a value.
Result<ArkStableSourceCommandRequest> read_ark_command_request(const Json& value);

}  // namespace kestrel
