/*
 * Prepares a TLS listener in one call: a freshly issued certificate and its key go into the
 * context, and the acceptor is left listening on 127.0.0.1.
 */
#include "fakes/loopback_tls_listener.h"

namespace kestrel::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

std::uint16_t listen_on_loopback(const TestCertificateAuthority& authority,
                                 const std::vector<std::string>& dns_names,
                                 const std::vector<std::string>& ip_addresses,
                                 asio::ssl::context& tls, tcp::acceptor& acceptor) {
  auto pair = authority.issue_server_certificate(dns_names, ip_addresses);
  tls.use_certificate_chain(asio::buffer(pair.certificate_pem));
  tls.use_private_key(asio::buffer(pair.private_key_pem), asio::ssl::context::pem);
  // Port 0 lets the system pick a free port, which is known only after bind, hence the
  // local_endpoint() query at the end.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

}  // namespace kestrel::testing
