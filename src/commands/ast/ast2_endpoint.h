// Where a session connects: the service URL taken apart for the resolver, the TLS layer and the
// upgrade request, and the checks on the upgrade's header values.
#pragma once

#include <string>
#include <string_view>

#include "commands/ast/ast2_start_config.h"
#include "lib/result.h"

namespace kestrel {

struct Ast2Endpoint {
  std::string host;         // name or address, without brackets; the TLS name to verify
  std::string port;         // "443" unless the URL names one
  std::string target;       // path and query, "/" at least
  std::string host_header;  // the Host header: host, with the port when it is not 443
};

// Only secure WebSocket URLs: the API key travels in the upgrade request. Fails with
// "AST2_WS_REQUEST_FAILED|{why}"; the detail never quotes the URL, whose query may hold a secret.
Result<Ast2Endpoint> parse_ast2_endpoint(std::string_view url);

// The configuration's endpoint trimmed, or the service's URL on the deployment's speech host.
std::string ast2_endpoint_url(const DoubaoAst2StartConfig& config);

// A byte below 0x20 other than TAB, or 0x7F, fails with
// "AST2_WS_HEADER_FAILED|failed to parse header value": such a value would end the header early
// and let the rest of it pass as request lines.
Status check_ast2_header_value(std::string_view value);

}  // namespace kestrel
