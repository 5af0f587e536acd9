// Where a session connects: the configuration's endpoint, or the service's URL on the
// deployment's speech host.
#pragma once

#include <string>

#include "commands/ast/ast2_start_config.h"

namespace kestrel {

// The configuration's endpoint trimmed, or the service's URL on the deployment's speech host.
std::string ast2_endpoint_url(const DoubaoAst2StartConfig& config);

}  // namespace kestrel
