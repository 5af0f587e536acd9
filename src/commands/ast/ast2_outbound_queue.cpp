#include "commands/ast/ast2_outbound_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrel {

namespace asio = boost::asio;

Ast2OutboundQueue::Ast2OutboundQueue(WebSocketStrand strand) : strand_(strand), signal_(strand) {
  signal_.expires_at(std::chrono::steady_clock::time_point::max());
}

bool Ast2OutboundQueue::push(std::string message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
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
    messages_.clear();
  }
  wake();
}

bool Ast2OutboundQueue::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void Ast2OutboundQueue::wake() {
  asio::post(strand_, [self = shared_from_this()] { self->signal_.cancel(); });
}

asio::awaitable<std::optional<std::string>> Ast2OutboundQueue::pop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return std::nullopt;
      if (!messages_.empty()) {
        std::string next = std::move(messages_.front());
        messages_.pop_front();
        co_return next;
      }
    }
    // A wake posted after the check above runs after this wait starts, so none is missed.
    signal_.expires_at(std::chrono::steady_clock::time_point::max());
    (void)co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace kestrel
