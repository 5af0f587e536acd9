/*
 * Reads the service hosts and the model endpoint id from the environment once, then builds the
 * service URLs and the page's copy from that one result. A refused value never stops start-up: a
 * host falls back to its default, an id to empty. The console line names the variable but not its
 * value.
 */
#include "lib/deployment.h"

#include <fmt/format.h>

#include <cstdlib>

#include "lib/service_url.h"
#include "logging/console.h"

namespace kestrel {

namespace {

std::string setting(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // Unset and empty count alike and fall back silently.
  if (!value || !*value) return std::string(fallback);
  if (!check_plain_host(value)) {
    write_console_line(
        ConsoleStream::error,
        fmt::format("[deployment] {} is not a plain host or host:port; the built-in default is used",
                    name));
    return std::string(fallback);
  }
  return value;
}

// An id is a single printable ASCII token; anything else (blanks, control characters) is refused so
// that the value sent as the body's model and shown in error texts is exactly what was configured.
std::string endpoint_id_setting(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return {};
  std::string_view id(value);
  for (char c : id) {
    // Accepts '!' to '~'. Bytes of 0x80 and above fail one of the two tests whether char is signed
    // or unsigned.
    if (c <= ' ' || c > '~') {
      write_console_line(ConsoleStream::error,
                         fmt::format("[deployment] {} is not a printable token; it is ignored", name));
      return {};
    }
  }
  return std::string(id);
}

}  // namespace

const Deployment& deployment() {
  // A function-local static: initialised once even with concurrent first calls, and later
  // environment changes have no effect. The values follow the member order of Deployment.
  static const Deployment settings{setting("KESTREL2_SPEECH_HOST", kDefaultSpeechHost),
                                   setting("KESTREL2_ARK_HOST", kDefaultArkHost),
                                   endpoint_id_setting(kArkEndpointIdSetting)};
  return settings;
}

std::string ark_endpoint(const Deployment& d) {
  return "https://" + d.ark_host + "/api/v3/chat/completions";
}

std::string asr_official_endpoint(const Deployment& d) {
  return "wss://" + d.speech_host + std::string(kAsrServicePath);
}

Json deployment_for_page(const Deployment& d) {
  return Json{{"speechHost", d.speech_host},
              {"arkHost", d.ark_host},
              {"arkEndpointId", d.ark_endpoint_id},
              {"asrOfficialEndpoint", asr_official_endpoint(d)},
              {"asrOfficialResourceId", kAsrOfficialResourceId},
              {"asrOfficialAuthHeader", kAsrOfficialAuthHeader}};
}

}  // namespace kestrel
