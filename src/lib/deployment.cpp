#include "lib/deployment.h"

#include <cctype>
#include <cstdlib>
#include <iostream>

namespace kestrel {

namespace {

bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0 || label > 63) return false;
      if (name[i - 1] == '-' || name[i - label] == '-') return false;
      label = 0;
      continue;
    }
    char c = name[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    ++label;
  }
  return true;
}

std::string setting(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::string(fallback);
  if (!is_plain_host(value)) {
    std::cerr << "[deployment] " << name
              << " is not a plain host or host:port; the built-in default is used\n";
    return std::string(fallback);
  }
  return value;
}

}  // namespace

bool is_plain_host(std::string_view value) {
  if (value.starts_with('[')) {
    auto close = value.find(']');
    if (close == std::string_view::npos) return false;
    auto inside = value.substr(1, close - 1);
    if (inside.empty()) return false;
    for (char c : inside) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    auto rest = value.substr(close + 1);
    return rest.empty() || (rest.starts_with(':') && is_port(rest.substr(1)));
  }
  auto colon = value.find(':');
  if (colon == std::string_view::npos) return is_host_name(value);
  return is_host_name(value.substr(0, colon)) && is_port(value.substr(colon + 1));
}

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
