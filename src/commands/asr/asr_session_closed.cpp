/*
 * Words the end of a connection for the page and wraps that text in the closing event. The reason
 * is built from the reader's last message, plus the close frame's code and text when the service
 * closed properly.
 */
#include "commands/asr/asr_session_closed.h"

#include "lib/utf8.h"

namespace kestrel {

std::string asr_connection_end_reason(const WebSocketMessage& last,
                                      const boost::beast::websocket::close_reason& close) {
  using Kind = WebSocketMessage::Kind;
  switch (last.kind) {
    case Kind::closed: {
      std::string reason = "the service closed the connection";
      // Without a code nothing is appended. Code 1000 with the text "bye" ends in " (code 1000:
      // bye)", and without the text in " (code 1000)".
      if (close.code == boost::beast::websocket::close_code::none) return reason;
      reason += " (code " + std::to_string(close.code);
      if (!close.reason.empty())
        reason +=
            ": " + utf8::make_valid(std::string_view(close.reason.data(), close.reason.size()));
      return reason + ")";
    }
    case Kind::ended:
      return "the service dropped the connection";
    case Kind::failed:
    case Kind::binary:
    case Kind::text:
      break;
  }
  // For a failed read the payload is used as the reason, made valid UTF-8 first.
  return utf8::make_valid(last.payload);
}

Json write_asr_session_closed_event(std::string_view route, std::string_view session_id,
                                    std::string_view reason) {
  return Json{{"type", "asr.session.closed"},
              {"route", route},
              {"sessionId", session_id},
              {"reason", reason}};
}

}  // namespace kestrel
