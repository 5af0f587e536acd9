/*
 * Checks the page's request against the configured service and produces the one that is sent. The
 * checks run in a fixed order and the first failure is returned. URL and model are then taken from
 * the service, so the page's own spelling of them does not go out.
 */
#include "commands/ark/ark_stable_source_request.h"

#include <array>

#include "commands/ark/ark_text.h"
#include "lib/deployment.h"
#include "lib/utf8.h"

namespace kestrel {

Status check_ark_endpoint(std::string_view endpoint, std::string_view endpoint_id,
                          const ArkService& service) {
  // Only white space around the page's value is forgiven; any other difference, such as a trailing
  // slash, is refused.
  if (utf8::trim(endpoint) != service.endpoint) {
    return fail("ARK_ENDPOINT_INVALID|endpoint must be " + service.endpoint);
  }
  // Must come before the comparison, or an empty id from the page would match an empty setting.
  if (service.endpoint_id.empty()) {
    return fail(std::string("ARK_ENDPOINT_ID_INVALID|no model endpoint id is configured; set ") +
                kArkEndpointIdSetting);
  }
  if (utf8::trim(endpoint_id) != service.endpoint_id) {
    return fail("ARK_ENDPOINT_ID_INVALID|endpointId must be " + service.endpoint_id);
  }
  return {};
}

Result<std::string> check_source_origin(std::string_view origin) {
  constexpr std::array<std::string_view, 3> allowed = {"utterance_definite", "stable_utterance",
                                                       "pseudo_final_utterance"};
  constexpr std::array<std::string_view, 4> forbidden = {"unknown", "result_text", "partial_tail",
                                                         "string_offset"};
  std::string normalized = normalize_text(origin);
  for (auto name : allowed) {
    if (normalized == name) return normalized;
  }
  // Both refusals differ only in their text: "partial_tail" is reported as forbidden, a name in
  // neither list as invalid.
  for (auto name : forbidden) {
    if (normalized == name) return fail("forbidden source_origin=" + normalized);
  }
  return fail("invalid source_origin=" + normalized);
}

Result<ArkStableSourceRequest> build_ark_stable_source_request(
    const ArkStableSourceCommandRequest& request, const ArkService& service, std::string api_key) {
  if (auto checked = check_ark_endpoint(request.endpoint, request.endpointId, service); !checked) {
    return std::move(checked).take_error();
  }
  auto origin = check_source_origin(request.sourceOrigin);
  if (!origin) return std::move(origin).take_error();
  if (request.route != "downlink" && request.route != "uplink") {
    return fail("stable.source route invalid");
  }
  ArkStableSourceRequest out;
  out.url = service.endpoint;
  out.model = service.endpoint_id;
  out.apiKey = std::move(api_key);
  out.route = request.route;
  out.sourceOrigin = request.sourceOrigin;
  out.sourceText = normalize_text(request.sourceText);
  // Tested after normalising, so a text of blanks alone counts as missing; the key and the
  // language below follow the same rule.
  if (out.sourceText.empty()) return fail("stable.source source_text required");
  out.utteranceKey = normalize_text(request.utteranceKey);
  if (out.utteranceKey.empty()) return fail("stable.source utterance_key required");
  out.targetLanguage = normalize_text(request.targetLanguage);
  if (out.targetLanguage.empty()) return fail("stable.source target_language required");
  // Equal times pass: 1200 to 1200 is accepted, 1200 to 1199 is not. A negative end is caught too,
  // as it lies below any accepted start.
  if (request.startTime < 0 || request.endTime < request.startTime) {
    return fail("stable.source timing invalid");
  }
  out.startTime = request.startTime;
  out.endTime = request.endTime;
  return out;
}

}  // namespace kestrel
