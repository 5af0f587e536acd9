#include "net/closing_handshake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kestrel {

boost::asio::awaitable<void> close_with_handshake(SecureWebSocket& connection,
                                                  std::chrono::milliseconds limit,
                                                  boost::beast::websocket::close_reason frame) {
  // Closed here, or the handshake is already under way or over (started by either side).
  if (connection.closed() || !connection.stream().is_open()) co_return;
  connection.start_deadline(limit, "the closing handshake");
  (void)co_await connection.stream().async_close(frame,
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
  connection.close_on_strand();
}

}  // namespace kestrel
