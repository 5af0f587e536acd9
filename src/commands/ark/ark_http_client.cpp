/*
 * Sends one POST through libcurl and hands the result to the awaiting coroutine. prepare() fills a
 * heap-allocated Transfer with the request and an easy handle whose options point into it, and
 * start_ark_transfer runs that handle. When the transfer ends, outcome() turns curl's code, the
 * status and the collected body into a response or an error text, and the result is posted to the
 * coroutine's executor. The completion callback owns the Transfer, because curl needs it until the
 * handle is finished.
 */
#include "commands/ark/ark_http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

#include "commands/ark/ark_response_charset.h"
#include "commands/ark/ark_transfer_loop.h"
#include "lib/utf8.h"
#include "net/tls_library.h"

namespace kestrel {
namespace {

struct EasyCloser {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListCloser {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One call's client and everything curl points into while the transfer runs.
struct Transfer {
  ArkHttpRequest request;
  ArkTimeLimits limits;
  std::unique_ptr<CURL, EasyCloser> easy;
  std::unique_ptr<curl_slist, ListCloser> headers;
  std::string body;
  bool body_too_large = false;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

// call_once makes simultaneous first calls wait until the global set-up is complete, which has to
// come before the first curl_easy_init.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    keep_tls_library_until_exit();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// Stops the read at the limit instead of holding whatever a misbehaving service sends.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
  auto* transfer = static_cast<Transfer*>(target);
  const std::size_t length = size * count;
  // The body never outgrows the limit, so this subtraction cannot wrap. With 1,048,000 of
  // 1,048,576 bytes held, a piece of 576 still fits and one of 577 is refused.
  if (length > kArkReplyBodyLimit - transfer->body.size()) {
    transfer->body_too_large = true;
    // Taking fewer bytes than offered makes curl abort the transfer with a write error; the flag
    // tells outcome() the real cause.
    return 0;
  }
  transfer->body.append(data, length);
  return length;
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
  // Status 429 gives "429 Too Many Requests", while 799 has no phrase and gives "799".
  if (phrase == "<unknown-status>") return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(phrase.data(), phrase.size()));
}

std::string failure_detail(CURL* curl, CURLcode code, const char* error_buffer,
                           const ArkTimeLimits& limits) {
  if (code == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t tls_done = 0;
    curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &tls_done);
    // The TLS finish time stays 0 until the handshake is done, so 0 means the connection phase
    // timed out. With the default limits a stalled handshake reports 10000 ms, a stalled reply
    // 60000 ms.
    if (tls_done == 0) {
      return fmt::format("no connection to the translation service within {} ms",
                         limits.connect.count());
    }
    return fmt::format("no complete answer from the translation service within {} ms",
                       limits.request.count());
  }
  // curl's message may quote what the peer or a proxy sent.
  if (error_buffer[0] != '\0') return utf8::make_valid(error_buffer);
  return curl_easy_strerror(code);
}

Result<std::unique_ptr<Transfer>> prepare(ArkHttpRequest request, ArkTimeLimits limits) {
  init_curl_once();
  // On the heap the Transfer keeps its address when its owner is moved, so the pointers given to
  // curl below stay valid.
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  transfer->limits = limits;
  transfer->easy.reset(curl_easy_init());
  if (!transfer->easy) return fail("ARK_HTTP_REQUEST_FAILED|the HTTPS client could not be created");
  CURL* c = transfer->easy.get();

  curl_slist* raw_headers = nullptr;
  const std::string authorization = "Authorization: Bearer " + transfer->request.apiKey;
  for (const char* line : {authorization.c_str(), "Content-Type: application/json"}) {
    // curl copies the line, so the local `authorization` string need not outlive this function.
    curl_slist* grown = curl_slist_append(raw_headers, line);
    if (!grown) {
      // A failed append leaves the earlier list intact and still owned here, so it must be freed
      // by hand.
      curl_slist_free_all(raw_headers);
      return fail("ARK_HTTP_REQUEST_FAILED|out of memory for the request headers");
    }
    raw_headers = grown;
  }
  transfer->headers.reset(raw_headers);

  const std::string& body = transfer->request.body;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, transfer->error_buffer);
  curl_easy_setopt(c, CURLOPT_URL, transfer->request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // curl does not copy the post data; it reads from transfer->request.body while sending. The size
  // is given explicitly, so curl does not look for a terminating zero.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, transfer->headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, transfer.get());
  // Keeps curl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.request.count()));
  // The transfers share one multi handle, and with it curl's caches: none may carry a connection,
  // a TLS session, a certificate store (SSL_CERT_FILE may have changed) or an address over from
  // one sentence to the next.
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(c, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  // This sets the lowest accepted version; TLS 1.3 can still be negotiated.
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name in the URL.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, use_default_verify_paths);
  return transfer;
}

Result<ArkHttpResponse> outcome(Transfer& transfer, CURLcode code) {
  CURL* c = transfer.easy.get();
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Tested before the curl code, since an oversized body also ends in a curl error and would
  // otherwise be reported as a plain write failure.
  if (transfer.body_too_large) {
    return fail(fmt::format("ARK_HTTP_BODY_READ_FAILED|the reply body is larger than {} KiB",
                            kArkReplyBodyLimit / 1024));
  }
  if (code != CURLE_OK) {
    std::string detail = failure_detail(c, code, transfer.error_buffer, transfer.limits);
    // A status means the service answered and its body broke off.
    return fail((status == 0 ? "ARK_HTTP_REQUEST_FAILED|" : "ARK_HTTP_BODY_READ_FAILED|") + detail);
  }
  // Stays null when the reply has no Content-Type. The text belongs to the easy handle, so it must
  // be used before the handle is cleaned up.
  const char* content_type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type);
  return ArkHttpResponse{status, status_text(status),
                         decode_response_text(transfer.body, content_type ? content_type : "")};
}

}  // namespace

boost::asio::awaitable<Result<ArkHttpResponse>> post_ark_chat(ArkHttpRequest request,
                                                              ArkTimeLimits limits) {
  auto prepared = prepare(std::move(request), limits);
  if (!prepared) co_return std::move(prepared).take_error();
  std::shared_ptr<Transfer> transfer = std::move(*prepared);

  // The initiation is a named local: GCC 12 destroys a capturing lambda built inside a co_await
  // expression twice.
  auto initiation = [transfer = std::move(transfer)](auto handler) mutable {
    using Handler = std::decay_t<decltype(handler)>;
    // The handler can only be moved, yet both `done` and the start-failure path need it; sharing
    // it lets `resume` be copied.
    auto waiting = std::make_shared<Handler>(std::move(handler));
    auto resume = [waiting](Result<ArkHttpResponse> result) {
      // Posting makes the coroutine continue on its own executor instead of on the transfer
      // thread, and never inside the initiation itself.
      auto executor = boost::asio::get_associated_executor(*waiting);
      boost::asio::post(executor, [waiting, result = std::move(result)]() mutable {
        (*waiting)(std::move(result));
      });
    };
    // Taken out first, because `transfer` is empty once it has been moved into `done`.
    CURL* easy = transfer->easy.get();
    // Runs on the transfer thread; the client is released there, after curl let go of it.
    auto done = [transfer = std::move(transfer), resume](CURLcode code) mutable {
      // Built before the try block, so that the out-of-memory path has its error ready without
      // allocating.
      Result<ArkHttpResponse> result =
          fail("ARK_HTTP_BODY_READ_FAILED|out of memory for the reply");
      try {
        result = outcome(*transfer, code);
      } catch (const std::bad_alloc&) {
        // The transfer thread serves every call: it must outlive one reply it cannot hold.
      }
      transfer.reset();
      resume(std::move(result));
    };
    auto started = start_ark_transfer(easy, std::move(done));
    // The handler may run only once, so this relies on `done` not being called when the start is
    // refused.
    if (!started) resume(fail("ARK_HTTP_REQUEST_FAILED|" + started.error()));
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                 void(Result<ArkHttpResponse>)>(
      std::move(initiation), boost::asio::use_awaitable);
}

}  // namespace kestrel
