// Ends a connection as the protocol asks, without ever waiting long for a service that no longer
// answers: a close frame, then the service's own, then the socket is closed whatever happened.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>

#include "net/secure_websocket.h"

namespace kestrel {

// On the connection's strand. Waits at most `limit`; a connection already closed here is left as
// it is. A read pending meanwhile completes with the service's close frame. `frame` is what our
// close frame carries: a default close_reason sends one without code or reason.
boost::asio::awaitable<void> close_with_handshake(
    SecureWebSocket& connection, std::chrono::milliseconds limit,
    boost::beast::websocket::close_reason frame = boost::beast::websocket::close_code::normal);

}  // namespace kestrel
