// The body of a session's task: it opens transports one after another on the session's strand,
// renews a healthy one every 150 s, reconnects after failures with a growing pause, and ends the
// session once its attempts are spent or it is stopped. Its life in order opens the .cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "commands/ast/ast2_outbound_queue.h"
#include "commands/ast/ast2_session.h"
#include "net/secure_websocket.h"

namespace kestrel {

inline constexpr const char* kAst2DefaultLastError = "连接多次失败，请停止通话后重新开始。";

boost::asio::awaitable<void> ast2_transport_supervisor(Ast2SessionPtr session);

// Tells the supervisor, on the strand, that a writer has ended.
struct Ast2WriterEnd {
  explicit Ast2WriterEnd(WebSocketStrand strand) : timer(strand) {
    timer.expires_at(std::chrono::steady_clock::time_point::max());
  }
  boost::asio::steady_timer timer;  // cancelled when the writer ends
  bool done = false;
  bool finish_sent = false;  // FinishSession was written: the connection is to end with goodbyes
};

// Moves queued messages onto the transport until its queue closes. A failed send ends the
// transport, so the supervisor reconnects instead of audio going nowhere until the next renewal.
// A queue finished with FinishSession is drained and the writer ends; the closing handshake waits
// for the service's last word, which the receive loop reads (the supervisor starts it).
boost::asio::awaitable<void> ast2_writer_task(std::shared_ptr<Ast2OutboundQueue> queue,
                                              std::shared_ptr<SecureWebSocket> transport,
                                              std::string route, std::string session_id,
                                              std::shared_ptr<Ast2WriterEnd> end = nullptr);

}  // namespace kestrel
