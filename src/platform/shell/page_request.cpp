/*
 * Maps a request's host and path to a packaged file and builds the page's policy text.
 * answer_page_request checks the host, decodes the path and reads the asset, and a failure at any
 * of these steps gives the same 404.
 */
#include "platform/shell/page_request.h"

#include "platform/shell/app_origin.h"

namespace kestrel::platform {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

PageResponse not_found() { return PageResponse{404, "text/plain; charset=utf-8", "not found"}; }

}  // namespace

std::optional<std::string> decode_request_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // Both digits must lie inside the path: in "/a%4" the sign is at 2 and the size is 4, so the
    // escape is broken.
    if (i + 2 >= path.size()) return std::nullopt;
    int high = hex_value(path[i + 1]);
    int low = hex_value(path[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    char decoded = static_cast<char>(high * 16 + low);
    if (decoded == '/' || decoded == '\0') return std::nullopt;
    out += decoded;
    // Skips the two digits. Decoded text is not scanned again, so "%2541" gives "%41", not "A".
    i += 2;
  }
  return out;
}

std::string content_security_policy(const PageAssets& assets) {
  std::string scripts = "'self'";
  for (std::string_view hash : assets.script_hashes) {
    // The hashes already carry their single quotes, so a space is all that is added between
    // sources.
    if (!hash.empty()) (scripts += ' ') += hash;
  }
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; object-src 'none'; "
         "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

PageResponse answer_page_request(const PageAssets& assets, std::string_view host,
                                 std::string_view path) {
  if (host != kPageHost) return not_found();
  auto key = decode_request_path(path);
  if (!key) return not_found();
  auto body = read_page_asset(assets, *key);
  if (!body) return not_found();
  return PageResponse{200, content_type_for(*key), std::move(*body)};
}

}  // namespace kestrel::platform
