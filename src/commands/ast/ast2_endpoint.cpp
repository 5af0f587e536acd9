/*
 * Picks the session's URL: a nonblank configured endpoint wins, otherwise the deployment's speech
 * host is used.
 */
#include "commands/ast/ast2_endpoint.h"

#include "lib/deployment.h"

namespace kestrel {

std::string ast2_endpoint_url(const DoubaoAst2StartConfig& config) {
  if (auto given = trimmed_nonblank(config.endpoint)) return *given;
  return "wss://" + deployment().speech_host + std::string(kAst2DefaultPath);
}

}  // namespace kestrel
