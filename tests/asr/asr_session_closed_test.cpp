// The reason the page reads when a recognition connection ends on the service's side: what the
// service said, named as such, and always valid UTF-8, also where the connection's own reader
// would not have let invalid text through.
#include "commands/asr/asr_session_closed.h"

#include <gtest/gtest.h>

#include "lib/utf8.h"

namespace kestrel {
namespace {

using Kind = WebSocketMessage::Kind;
namespace websocket = boost::beast::websocket;

websocket::close_reason close_frame(std::uint16_t code, std::string_view reason) {
  websocket::close_reason frame;
  frame.code = code;
  frame.reason.assign(reason.data(), reason.size());
  return frame;
}

TEST(AsrSessionClosed, ReasonNamesHowTheConnectionEndedInValidUtf8) {
  struct Case {
    WebSocketMessage last;
    websocket::close_reason close;
    std::string expected;
  };
  const Case cases[] = {
      {{Kind::closed, ""}, {}, "the service closed the connection"},
      {{Kind::closed, ""}, close_frame(1011, ""), "the service closed the connection (code 1011)"},
      {{Kind::closed, ""},
       close_frame(4001, "quota \xe9puis\xe9"),
       "the service closed the connection (code 4001: quota \xEF\xBF\xBDpuis\xEF\xBF\xBD)"},
      {{Kind::ended, ""}, {}, "the service dropped the connection"},
      {{Kind::failed, "reading failed: reset \xff"}, {}, "reading failed: reset \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const std::string reason = asr_connection_end_reason(c.last, c.close);
    EXPECT_EQ(reason, c.expected);
    EXPECT_TRUE(utf8::is_valid(reason)) << reason;
  }
}

}  // namespace
}  // namespace kestrel
