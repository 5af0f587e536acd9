// The one TLS client context of every secure connection to a cloud service: peers always
// verified, TLS 1.2 or later, trust anchors from OpenSSL's default verify paths so that
// SSL_CERT_FILE and SSL_CERT_DIR choose another bundle (tests point them at their own authority).
#pragma once

#include <boost/asio/ssl/context.hpp>

namespace kestrel {

// Built on first use and kept for the life of the process.
boost::asio::ssl::context& tls_client_context();

}  // namespace kestrel
