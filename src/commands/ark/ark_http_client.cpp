#include "commands/ark/ark_http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/beast/http/status.hpp>
#include <memory>
#include <mutex>

#include "commands/ark/ark_response_charset.h"

namespace kestrel {
namespace {

struct EasyCloser {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListCloser {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Trust exactly what OpenSSL trusts by default, instead of the bundle path compiled into libcurl.
CURLcode use_default_verify_paths(CURL*, void* ssl_ctx, void*) {
  return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) == 1
             ? CURLE_OK
             : CURLE_SSL_CACERT_BADFILE;
}

std::string status_text(long status) {
  namespace http = boost::beast::http;
  auto phrase = http::obsolete_reason(static_cast<http::status>(status));
  if (phrase == "<unknown-status>") return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(phrase.data(), phrase.size()));
}

std::string failure_detail(CURL* curl, CURLcode code, const char* error_buffer,
                           const ArkTimeLimits& limits) {
  if (code == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t tls_done = 0;
    curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &tls_done);
    if (tls_done == 0) {
      return fmt::format("no connection to the translation service within {} ms",
                         limits.connect.count());
    }
    return fmt::format("no complete answer from the translation service within {} ms",
                       limits.request.count());
  }
  if (error_buffer[0] != '\0') return error_buffer;
  return curl_easy_strerror(code);
}

}  // namespace

Result<ArkHttpResponse> post_ark_chat(const ArkHttpRequest& request, const ArkTimeLimits& limits) {
  init_curl_once();
  std::unique_ptr<CURL, EasyCloser> curl(curl_easy_init());
  if (!curl) return fail("ARK_HTTP_REQUEST_FAILED|the HTTPS client could not be created");
  CURL* c = curl.get();

  curl_slist* raw_headers = nullptr;
  const std::string authorization = "Authorization: Bearer " + request.apiKey;
  for (const char* line : {authorization.c_str(), "Content-Type: application/json"}) {
    curl_slist* grown = curl_slist_append(raw_headers, line);
    if (!grown) {
      curl_slist_free_all(raw_headers);
      return fail("ARK_HTTP_REQUEST_FAILED|out of memory for the request headers");
    }
    raw_headers = grown;
  }
  std::unique_ptr<curl_slist, ListCloser> headers(raw_headers);

  std::string body;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.request.count()));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, use_default_verify_paths);

  CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    std::string detail = failure_detail(c, code, error_buffer, limits);
    // A status means the service answered and its body broke off.
    return fail((status == 0 ? "ARK_HTTP_REQUEST_FAILED|" : "ARK_HTTP_BODY_READ_FAILED|") + detail);
  }
  const char* content_type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type);
  return ArkHttpResponse{status, status_text(status),
                         decode_response_text(body, content_type ? content_type : "")};
}

}  // namespace kestrel
