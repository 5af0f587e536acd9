// The unbounded queue between a transport's producers (the capture thread's audio sink, the
// FinishSession of a renewal or a stop) and its writer. Putting never blocks; the writer waits on
// the session's strand. Closing it stops the writer at once and refuses every later put; what was
// not sent stays for the next transport to take. Finishing it lets the writer send what is queued
// and one last message first.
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
  // From any thread; what is queued stays for take_unsent().
  void close();
  // By the writer whose send of `message` failed: closes, with `message` first among the unsent.
  void close_unsent(std::string message);
  // From any thread, once closed: takes the messages the writer never sent, in order.
  std::deque<std::string> take_unsent();
  // From any thread: `last` goes after what is queued, then the writer's pop ends. True while the
  // queue drains to its end (a second call adds nothing); false when it was closed.
  bool finish_with(std::string last);
  bool is_closed() const;
  // True once a finished queue has been drained to its end (and not closed meanwhile).
  bool drained() const;

  // On the strand, by the one writer: the next message, or nothing once the queue is closed.
  boost::asio::awaitable<std::optional<std::string>> pop();

 private:
  void wake();

  WebSocketStrand strand_;
  boost::asio::steady_timer signal_;  // touched on the strand only
  mutable std::mutex mutex_;
  std::deque<std::string> messages_;
  bool closed_ = false;
  bool finishing_ = false;  // refuses puts; pop ends once the queue is empty
};

}  // namespace kestrel
