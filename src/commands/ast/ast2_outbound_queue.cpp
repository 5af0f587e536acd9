/*
 * Hands messages from producers on any thread to one writer coroutine on the strand. The mutex
 * guards the messages and both end flags, while a timer that is set never to expire serves as the
 * writer's wake signal. Each change is made under the lock and followed by a wake, after which pop
 * looks at the state again.
 */
#include "commands/ast/ast2_outbound_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace kestrel {

namespace asio = boost::asio;

Ast2OutboundQueue::Ast2OutboundQueue(WebSocketStrand strand) : strand_(strand), signal_(strand) {
  signal_.expires_at(std::chrono::steady_clock::time_point::max());
}

bool Ast2OutboundQueue::push(std::string message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || finishing_) return false;
    messages_.push_back(std::move(message));
  }
  wake();
  return true;
}

void Ast2OutboundQueue::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  wake();
}

void Ast2OutboundQueue::close_unsent(std::string message) {
  {
    std::lock_guard lock(mutex_);
    // Goes to the front because it was popped before everything still queued, which keeps the
    // order for take_unsent.
    messages_.push_front(std::move(message));
    closed_ = true;
  }
  wake();
}

std::deque<std::string> Ast2OutboundQueue::take_unsent() {
  std::lock_guard lock(mutex_);
  // While the queue is open its messages still belong to the writer, so nothing is taken.
  if (!closed_) return {};
  return std::exchange(messages_, {});
}

bool Ast2OutboundQueue::finish_with(std::string last) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (finishing_) return true;
    finishing_ = true;
    messages_.push_back(std::move(last));
  }
  wake();
  return true;
}

bool Ast2OutboundQueue::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_ || finishing_;
}

bool Ast2OutboundQueue::drained() const {
  std::lock_guard lock(mutex_);
  return finishing_ && !closed_ && messages_.empty();
}

// The timer is not thread-safe, so the cancel is posted to the strand; `self` keeps the queue
// alive until it runs.
void Ast2OutboundQueue::wake() {
  asio::post(strand_, [self = shared_from_this()] { self->signal_.cancel(); });
}

asio::awaitable<std::optional<std::string>> Ast2OutboundQueue::pop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Tested before the messages, so closing leaves them queued even if some are ready.
      if (closed_) co_return std::nullopt;
      if (!messages_.empty()) {
        std::string next = std::move(messages_.front());
        messages_.pop_front();
        co_return next;
      }
      if (finishing_) co_return std::nullopt;
    }
    // A wake posted after the check above runs after this wait starts, so none is missed.
    signal_.expires_at(std::chrono::steady_clock::time_point::max());
    (void)co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace kestrel
