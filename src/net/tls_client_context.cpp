#include "net/tls_client_context.h"

#include <openssl/ssl.h>

#include "net/tls_library.h"

namespace kestrel {

boost::asio::ssl::context& tls_client_context() {
  // Never destroyed: sockets closing on runtime threads at exit may still refer to it.
  static boost::asio::ssl::context* context = [] {
    keep_tls_library_until_exit();
    auto* ctx = new boost::asio::ssl::context(boost::asio::ssl::context::tls_client);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(boost::asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    return ctx;
  }();
  return *context;
}

}  // namespace kestrel
