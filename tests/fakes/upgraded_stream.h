// A connection whose TLS handshake is done and whose HTTP upgrade request has been read, but not
// yet answered: what the speech host hands to the fake that serves the request's path. The socket
// stays registered with the host's I/O context, which must outlive it; the fake that adopts the
// stream runs every operation on it from its own thread (asio's reactor allows that), and no
// WebSocket timeout is armed, so nothing of the stream runs on the host's thread after the
// hand-off.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

namespace kestrel::testing {

struct UpgradedStream {
  explicit UpgradedStream(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> s)
      : stream(std::move(s)) {}
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
  boost::beast::http::request<boost::beast::http::string_body> request;
  std::string server_name;  // the TLS SNI the client sent, empty without one
};

}  // namespace kestrel::testing
