/*
 * Serves the page scheme through WebKit's GLib API. serve_page_scheme registers answer_request as
 * the callback along with the scheme's security traits. For each request the callback passes host
 * and path to answer_page_request and finishes with a response built from the result, whether that
 * is a file or a 404. The asset table reaches it as the callback's user data.
 */
#include "platform/shell/page_scheme.h"

#include <memory>
#include <string>

#include "platform/shell/app_origin.h"
#include "platform/shell/page_request.h"
#include "platform/shell/shell_log.h"

namespace kestrel::platform {

namespace {

// Gives an empty text when the address does not parse or has no host. The host is copied into the
// returned string, because GLib's pointer dies with the parsed URI.
std::string host_of(const char* uri) {
  std::unique_ptr<GUri, decltype(&g_uri_unref)> parsed(
      g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr), &g_uri_unref);
  if (!parsed || !g_uri_get_host(parsed.get())) return {};
  return g_uri_get_host(parsed.get());
}

void answer_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const PageAssets*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  PageResponse answer = answer_page_request(
      *assets, host_of(webkit_uri_scheme_request_get_uri(request)), path ? path : "");
  if (answer.status != 200) {
    shell_log_error(std::string("no packaged page file for ") + (path ? path : "(no path)"));
  }

  // Moved to the heap so that the GBytes can use the text without copying it. The free function
  // deletes the string when the last reference to the bytes goes, which may be after this function
  // has returned.
  auto* body = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
      body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        answer.status == 200 ? "OK" : "Not Found");
  // A string_view need not end in a NUL, which the C functions below rely on, hence the copy.
  std::string content_type(answer.content_type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // Also as a header, so that the page's own fetches see the type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
  // Goes out with every answer, the 404s included.
  const std::string policy = content_security_policy(*assets);
  soup_message_headers_replace(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops only this function's own references; the stream holds the bytes, and the response holds
  // the stream, for as long as they are needed.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

// `assets` must outlive the context's use of the scheme: just the pointer is registered, with no
// destroy callback. The const_cast is there because user data is a non-const pointer;
// answer_request casts it back to const.
void serve_page_scheme(WebKitWebContext* context, const PageAssets* assets) {
  std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer_request,
                                         const_cast<PageAssets*>(assets), nullptr);
  // Secure: the page gets a secure context (crypto.randomUUID and the like); CORS-enabled: the
  // page may fetch its own files.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace kestrel::platform
