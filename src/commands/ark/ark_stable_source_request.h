// The checks between the page's argument and the one request the command sends: the page must name
// the deployment's endpoint and model endpoint id, and a sentence must be well formed before it
// costs a service call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "commands/ark/ark_command_request.h"
#include "commands/ark/ark_service.h"
#include "lib/result.h"

namespace kestrel {

struct ArkStableSourceRequest {
  std::string url;
  std::string model;
  std::string apiKey;
  std::string route;
  std::string sourceText;
  std::string sourceOrigin;
  std::string utteranceKey;
  std::string targetLanguage;
  std::int64_t startTime = 0;
  std::int64_t endTime = 0;
};

// The trimmed endpoint must equal the configured URL, then the trimmed endpoint id the configured
// id (ARK_ENDPOINT_INVALID, ARK_ENDPOINT_ID_INVALID). A deployment without an id refuses every
// request with a text that names the setting.
Status check_ark_endpoint(std::string_view endpoint, std::string_view endpoint_id,
                          const ArkService& service);

// The normalised origin when it is one of the three committed origins; else
// "forbidden source_origin={}" or "invalid source_origin={}".
Result<std::string> check_source_origin(std::string_view origin);

// Endpoint checks, then origin, route, sentence, key, target language and timing, in that order;
// the result carries the normalised texts and the key as given.
Result<ArkStableSourceRequest> build_ark_stable_source_request(
    const ArkStableSourceCommandRequest& request, const ArkService& service, std::string api_key);

}  // namespace kestrel
