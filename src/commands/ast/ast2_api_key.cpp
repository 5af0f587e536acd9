/*
 * Picks a session's key by trying the configured one, then the environment, where a value that is
 * not valid UTF-8 counts as unset.
 */
#include "commands/ast/ast2_api_key.h"

#include <cstdlib>

#include "lib/utf8.h"

namespace kestrel {

Result<std::string> resolve_ast2_api_key(const DoubaoAst2StartConfig& config) {
  if (auto given = trimmed_nonblank(config.apiKey)) return *given;
  if (const char* env = std::getenv(kAst2ApiKeyVariable); env && utf8::is_valid(env)) {
    std::string key = trimmed(env);
    if (!key.empty()) return key;
  }
  return fail("AST2_AUTH_MISSING|apiKey is required");
}

}  // namespace kestrel
