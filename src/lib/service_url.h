// Where a cloud service is: a secure WebSocket URL or a deployment's "host[:port]" setting, parsed
// by one library parser so that both accept the same hosts. Beyond the URL grammar only our own
// policy is checked: the scheme, no user information, no fragment, a host that is written out
// (no percent-escapes), and a port from 1 to 65535. Error texts never quote the input, whose
// query may hold a secret.
#pragma once

#include <string>
#include <string_view>

#include "lib/result.h"

namespace kestrel {

struct ServiceUrl {
  std::string host;         // name or address, without brackets; the TLS name to verify
  std::string port;         // "443" unless the URL names one
  std::string target;       // path and query, "/" at least
  std::string host_header;  // the Host header: host, with the port when it is not 443
};

// Only wss:// URLs: the API key travels in the upgrade request. The error is the reason alone,
// for the caller to prefix with its own code.
Result<ServiceUrl> parse_wss_url(std::string_view url);

// "name", "name:port", "1.2.3.4:port", "[v6]" or "[v6]:port", with nothing else in them.
Status check_plain_host(std::string_view value);

}  // namespace kestrel
