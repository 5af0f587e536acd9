// The listening side every local fake service shares: a server certificate for "localhost" and
// 127.0.0.1 from a test authority, and an acceptor on a free loopback port.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "fakes/test_certificate_authority.h"

namespace kestrel::testing {

// Loads the certificate into `tls`, binds and opens `acceptor`; gives the port.
std::uint16_t listen_on_loopback(const TestCertificateAuthority& authority,
                                 const std::vector<std::string>& dns_names,
                                 const std::vector<std::string>& ip_addresses,
                                 boost::asio::ssl::context& tls,
                                 boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace kestrel::testing
