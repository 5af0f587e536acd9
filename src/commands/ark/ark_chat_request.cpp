/*
 * Builds the JSON body for one sentence, but only after the route, URL and model have passed their
 * checks; a refusal returns before any message is assembled.
 */
#include "commands/ark/ark_chat_request.h"

#include <fmt/format.h>

namespace kestrel {

std::string ark_translation_system_prompt(std::string_view target_language) {
  // fmt reads braces in this text as placeholders, so a literal brace added to the prompt must be
  // doubled.
  return fmt::format(
      "You translate noisy live ASR transcripts into {} for bilingual business calls. The source "
      "may contain ASR corruption, especially model numbers, letters, decimals, units, technical "
      "nouns, and homophone errors. Before translating, repair only the obvious high-confidence "
      "ASR "
      "mistakes from local context. Preserve product names, model IDs, dimensions, quantities, "
      "units, and technical terms in standard written form. Do not explain your reasoning. Return "
      "only the translation.",
      target_language);
}

Result<Json> build_ark_chat_request(const ArkStableSourceRequest& request,
                                    const ArkService& service) {
  if (request.route != "downlink" && request.route != "uplink") {
    return fail("ARK_ROUTE_INVALID|stable.source route must be downlink or uplink");
  }
  // A request made by build_ark_stable_source_request for the same service passes, since its URL
  // and model were copied from there; this stops one filled in another way.
  if (auto checked = check_ark_endpoint(request.url, request.model, service); !checked) {
    return std::move(checked).take_error();
  }
  // Json keeps its keys sorted, which gives the wire order: messages, model, stream, temperature,
  // and content before role.
  Json messages = Json::array();
  messages.push_back(
      Json{{"content", ark_translation_system_prompt(request.targetLanguage)}, {"role", "system"}});
  // As a JSON string value the sentence is escaped on output, so quotes in it cannot end the
  // message.
  messages.push_back(Json{{"content", request.sourceText}, {"role", "user"}});
  return Json{{"messages", std::move(messages)},
              {"model", request.model},
              {"stream", false},
              {"temperature", 0}};
}

}  // namespace kestrel
