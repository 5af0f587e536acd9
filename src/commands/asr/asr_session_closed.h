// The one event a recognition session sends when its connection ends without the page's stop: a
// service that closes or drops the connection must not leave the page showing a live route. The
// reason is a plain text for the page, always valid UTF-8 whatever the service sent.
#pragma once

#include <boost/beast/websocket/rfc6455.hpp>
#include <string>
#include <string_view>

#include "lib/json.h"
#include "net/secure_websocket.h"

namespace kestrel {

// Why the reader's last message ended the connection; `close` is what the service's close frame
// carried (no code when it had none).
std::string asr_connection_end_reason(const WebSocketMessage& last,
                                      const boost::beast::websocket::close_reason& close);

// {"type":"asr.session.closed","route","sessionId","reason"}.
Json write_asr_session_closed_event(std::string_view route, std::string_view session_id,
                                    std::string_view reason);

}  // namespace kestrel
