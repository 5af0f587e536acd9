/*
 * Builds the packaged page's address and reduces addresses to a comparable origin with GLib's URI
 * parser. is_same_origin() normalises just its first argument, so the second must already be in
 * the form origin_of() returns.
 */
#include "platform/shell/app_origin.h"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace kestrel::platform {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The result -1 matches no real port, so a scheme without a known default keeps its explicit port.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

}  // namespace

std::string packaged_page_url(std::string_view entry_page) {
  return std::string(kPageScheme) + "://" + std::string(kPageHost) + "/" + std::string(entry_page);
}

std::optional<std::string> origin_of(std::string_view uri) {
  std::string text(uri);
  std::unique_ptr<GUri, decltype(&g_uri_unref)> parsed(
      g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr), &g_uri_unref);
  if (!parsed) return std::nullopt;
  const char* host = g_uri_get_host(parsed.get());
  if (!host || !*host) return std::nullopt;
  std::string scheme = lower(g_uri_get_scheme(parsed.get()));
  std::string origin = scheme + "://" + lower(host);
  int port = g_uri_get_port(parsed.get());
  if (port != -1 && port != default_port(scheme)) origin += ":" + std::to_string(port);
  return origin;
}

bool is_same_origin(std::string_view uri, std::string_view origin) {
  auto found = origin_of(uri);
  return found && *found == origin;
}

}  // namespace kestrel::platform
