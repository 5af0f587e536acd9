// What the page scheme answers for one request: the packaged file under the request's path, with
// its content type, or 404.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/page_assets.h"

namespace kestrel::platform {

struct PageResponse {
  int status = 404;
  std::string_view content_type = "text/plain; charset=utf-8";
  std::string body;
};

// `host` and `path` as the address gave them (the path still percent-encoded). Only the page's
// own host is served; a path is looked up exactly, after its escapes are decoded.
PageResponse answer_page_request(const PageAssets& assets, std::string_view host,
                                 std::string_view path);

// The page's Content-Security-Policy: scripts only from the page's own files, each of whose hashes
// the packer recorded; no inline script, no script from elsewhere, no plug-ins. A script the page
// did not ship (an injected tag, a handler attribute, a string handed to eval) never runs.
std::string content_security_policy(const PageAssets& assets);

// The path with its %XX escapes decoded; nullopt for a broken escape, or one that would hide a
// '/' or a NUL byte.
std::optional<std::string> decode_request_path(std::string_view path);

}  // namespace kestrel::platform
