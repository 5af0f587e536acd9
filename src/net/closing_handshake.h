// Ends a connection as the protocol asks, without ever waiting long for a service that no longer
// answers: a close frame, then the service's own, then the socket is closed whatever happened.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>

#include "net/secure_websocket.h"

namespace kestrel {

// On the connection's strand. Waits at most `limit`; a connection already closed here, or whose
// handshake either side has already started, is left as it is. A read pending meanwhile may
// complete with one more message; whatever follows it until the service's close frame is
// discarded, so a caller that wants the service's last words reads them before it starts this.
// `frame` is what our close frame carries: a default close_reason sends one without code or reason.
boost::asio::awaitable<void> close_with_handshake(
    SecureWebSocket& connection, std::chrono::milliseconds limit,
    boost::beast::websocket::close_reason frame = boost::beast::websocket::close_code::normal);

}  // namespace kestrel
