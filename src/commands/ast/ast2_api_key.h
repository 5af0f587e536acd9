// The service key of a session: from its configuration, else from the environment. The key is
// never logged, shown or put into an error text.
#pragma once

#include <string>

#include "commands/ast/ast2_start_config.h"
#include "lib/result.h"

namespace kestrel {

inline constexpr const char* kAst2ApiKeyVariable = "AST_API_KEY";

// The trimmed `apiKey`, else the trimmed AST_API_KEY, else "AST2_AUTH_MISSING|apiKey is required".
Result<std::string> resolve_ast2_api_key(const DoubaoAst2StartConfig& config);

}  // namespace kestrel
