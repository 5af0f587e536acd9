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
  // The model endpoint id the chat-completions service issued to this deployment; empty when none
  // is configured (translation then refuses every request).
  std::string ark_endpoint_id;
};

inline constexpr const char* kArkEndpointIdSetting = "KESTREL2_ARK_ENDPOINT_ID";

// The streaming recognition service's connection values. The page holds the same values (it reads
// them from the deployment object) and names them in every start configuration; the host refuses a
// configuration that names others, so a page can never point a session elsewhere.
inline constexpr std::string_view kAsrServicePath = "/api/v3/sauc/bigmodel_async";
inline constexpr std::string_view kAsrOfficialResourceId = "volc.seedasr.sauc.duration";
inline constexpr std::string_view kAsrOfficialAuthHeader = "X-Api-Key";
// "wss://{speech host}/api/v3/sauc/bigmodel_async".
std::string asr_official_endpoint(const Deployment& deployment);

// The process's settings, read from KESTREL2_SPEECH_HOST, KESTREL2_ARK_HOST and
// KESTREL2_ARK_ENDPOINT_ID on first use.
const Deployment& deployment();

// "https://{ark_host}/api/v3/chat/completions": the one chat-completions URL requests may name.
std::string ark_endpoint(const Deployment& deployment);

// The object handed to the page as hostPageApi.deployment.
Json deployment_for_page(const Deployment& deployment);

}  // namespace kestrel
