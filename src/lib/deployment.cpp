#include "lib/deployment.h"

#include <cstdlib>
#include <iostream>

#include "lib/service_url.h"

namespace kestrel {

namespace {

std::string setting(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::string(fallback);
  if (!check_plain_host(value)) {
    std::cerr << "[deployment] " << name
              << " is not a plain host or host:port; the built-in default is used\n";
    return std::string(fallback);
  }
  return value;
}

}  // namespace

const Deployment& deployment() {
  static const Deployment settings{setting("KESTREL2_SPEECH_HOST", kDefaultSpeechHost),
                                   setting("KESTREL2_ARK_HOST", kDefaultArkHost)};
  return settings;
}

std::string asr_official_endpoint(const Deployment& d) {
  return "wss://" + d.speech_host + std::string(kAsrServicePath);
}

Json deployment_for_page(const Deployment& d) {
  return Json{{"speechHost", d.speech_host},
              {"arkHost", d.ark_host},
              {"asrOfficialEndpoint", asr_official_endpoint(d)},
              {"asrOfficialResourceId", kAsrOfficialResourceId},
              {"asrOfficialAuthHeader", kAsrOfficialAuthHeader}};
}

}  // namespace kestrel
