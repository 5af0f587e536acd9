// Deployment settings: where the cloud services are, read once from the environment at start-up,
// with built-in defaults. A value that is not a plain host name or address with an optional port is
// refused (the default is used and the refusal logged), so a setting can never inject a scheme or a
// path.
#pragma once

#include <string>
#include <string_view>

#include "lib/json.h"

namespace kestrel {

inline constexpr std::string_view kDefaultSpeechHost = "openspeech.bytedance.com";
inline constexpr std::string_view kDefaultArkHost = "ark.cn-beijing.volces.com";

struct Deployment {
  std::string speech_host;  // host or host:port of the speech services
  std::string ark_host;     // host or host:port of the chat-completions service
};

// The process's settings, read from KESTREL2_SPEECH_HOST and KESTREL2_ARK_HOST on first use.
const Deployment& deployment();

// The object handed to the page as hostPageApi.deployment.
Json deployment_for_page(const Deployment& deployment);

}  // namespace kestrel
