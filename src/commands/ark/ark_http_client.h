// One HTTPS POST to the chat-completions service, blocking, on a client made for this call alone:
// HTTP/2 when the server offers it by ALPN, else HTTP/1.1; the proxy from the standard proxy
// variables; certificates verified against OpenSSL's default verify paths (so SSL_CERT_FILE and
// SSL_CERT_DIR select another bundle, as for the speech services). Run it on a blocking thread,
// never on a runtime worker.
#pragma once

#include <string>

#include "commands/ark/ark_service.h"
#include "lib/result.h"

namespace kestrel {

struct ArkHttpRequest {
  std::string url;
  std::string apiKey;
  std::string body;  // compact JSON text
};

struct ArkHttpResponse {
  long status = 0;
  std::string status_text;  // "401 Unauthorized"; the number alone when it has no standard phrase
  std::string body_text;    // decoded by the declared charset
};

// The response of any status, or the command's error text: "ARK_HTTP_REQUEST_FAILED|{}" when no
// response arrived (connection, TLS, proxy, URL, the connection limit) and
// "ARK_HTTP_BODY_READ_FAILED|{}" when the body broke off after the status (a reset, the request
// limit). The key appears in neither.
Result<ArkHttpResponse> post_ark_chat(const ArkHttpRequest& request, const ArkTimeLimits& limits);

}  // namespace kestrel
