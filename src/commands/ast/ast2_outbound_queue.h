// The unbounded queue between a transport's producers (the capture thread's audio sink, the
// FinishSession of a renewal or a stop) and its writer. Putting never blocks; the writer waits on
// the session's strand. Closing it stops the writer and refuses every later put.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/secure_websocket.h"

namespace kestrel {

class Ast2OutboundQueue : public std::enable_shared_from_this<Ast2OutboundQueue> {
 public:
  explicit Ast2OutboundQueue(WebSocketStrand strand);

  // From any thread; false when the queue is closed.
  bool push(std::string message);
  // From any thread; drops what is queued.
  void close();
  bool is_closed() const;

  // On the strand, by the one writer: the next message, or nothing once the queue is closed.
  boost::asio::awaitable<std::optional<std::string>> pop();

 private:
  void wake();

  WebSocketStrand strand_;
  boost::asio::steady_timer signal_;  // touched on the strand only
  mutable std::mutex mutex_;
  std::deque<std::string> messages_;
  bool closed_ = false;
};

}  // namespace kestrel
