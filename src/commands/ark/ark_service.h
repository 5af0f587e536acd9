// Where and how the translation command reaches the chat-completions service: the deployment's
// URL and model endpoint id, which the page must name byte for byte, and the time limits that keep
// a silent service from holding a request (and the page's sentence behind it) forever.
#pragma once

#include <chrono>
#include <string>

namespace kestrel {

struct ArkTimeLimits {
  // Until the TLS session stands.
  std::chrono::milliseconds connect{10'000};
  // The whole exchange, from the first connection attempt to the last byte of the reply.
  std::chrono::milliseconds request{60'000};
};

struct ArkService {
  std::string endpoint;     // "https://{host}/api/v3/chat/completions"
  std::string endpoint_id;  // empty when the deployment has none
  ArkTimeLimits limits;
};

// The process's deployment settings with the standard time limits.
ArkService ark_service_from_deployment();

}  // namespace kestrel
