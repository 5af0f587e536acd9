// One HTTPS POST to the chat-completions service, awaited without holding a thread: HTTP/2 when the
// server offers it by ALPN, else HTTP/1.1; the proxy from the standard proxy variables;
// certificates verified against OpenSSL's default verify paths (so SSL_CERT_FILE and SSL_CERT_DIR
// select another bundle, as for the speech services). Each call has a client and a connection of
// its own, driven on the transfer thread (ark_transfer_loop.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>

#include "commands/ark/ark_service.h"
#include "lib/result.h"

namespace kestrel {

// The most of a reply body that is read: a translation is a sentence, and an error page larger than
// this would only be echoed into every failed sentence.
inline constexpr std::size_t kArkReplyBodyLimit = 1024 * 1024;

struct ArkHttpRequest {
  std::string url;
  std::string apiKey;
  std::string body;  // compact JSON text
};

struct ArkHttpResponse {
  long status = 0;
  std::string status_text;  // "401 Unauthorized"; the number alone when it has no standard phrase
  std::string body_text;    // decoded by the declared charset, valid UTF-8
};

// The response of any status, or the command's error text: "ARK_HTTP_REQUEST_FAILED|{}" when no
// response arrived (connection, TLS, proxy, URL, the connection limit) and
// "ARK_HTTP_BODY_READ_FAILED|{}" when the body broke off after the status (a reset, the request
// limit) or outgrew kArkReplyBodyLimit. The key appears in neither.
boost::asio::awaitable<Result<ArkHttpResponse>> post_ark_chat(ArkHttpRequest request,
                                                              ArkTimeLimits limits);

}  // namespace kestrel
