/*
 * Gives each route to one turn at a time, in order of arrival. The front of the queue is the
 * holder; when it leaves, the new front is marked granted and its waiter, if it has already
 * suspended, is resumed. Waiting and granting may happen in either order: under the mutex, wait
 * either finds the flag set or stores its handler for leave to pick up, so no grant is lost.
 */
#include "commands/tts/playback_lock.h"

#include <algorithm>

namespace kestrel {

namespace {

// The suspended waiter, type-erased so that a place can hold any coroutine's handler.
struct Resumer {
  virtual ~Resumer() = default;
  virtual void resume() = 0;
};

template <class Handler>
struct HandlerResumer : Resumer {
  explicit HandlerResumer(Handler h) : handler(std::move(h)) {}
  void resume() override {
    // The executor is read before the handler is moved away. Posting lets the coroutine continue
    // on its own executor instead of inside the call that released the lock.
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::post(executor, std::move(handler));
  }
  Handler handler;
};

}  // namespace

struct PlaybackTurn::Place {
  bool granted = false;
  std::unique_ptr<Resumer> waiter;
};

PlaybackTurn::PlaybackTurn(PlaybackTurn&& other) noexcept
    : lock_(std::move(other.lock_)), place_(std::move(other.place_)) {}

PlaybackTurn& PlaybackTurn::operator=(PlaybackTurn&& other) noexcept {
  if (this != &other) {
    // The old place has to leave its queue first; merely dropping the pointer would keep it queued
    // and block the places behind it.
    release();
    lock_ = std::move(other.lock_);
    place_ = std::move(other.place_);
  }
  return *this;
}

boost::asio::awaitable<void> PlaybackTurn::wait() {
  // Local copies keep the lock and the place alive while suspended, even if this turn is moved or
  // released.
  auto lock = lock_;
  auto place = place_;
  if (!lock || !place) co_return;
  auto initiation = [lock, place](auto handler) {
    std::unique_lock guard(lock->mutex_);
    if (place->granted) {
      guard.unlock();
      HandlerResumer<decltype(handler)>(std::move(handler)).resume();
      return;
    }
    place->waiter = std::make_unique<HandlerResumer<decltype(handler)>>(std::move(handler));
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      std::move(initiation), boost::asio::use_awaitable);
}

void PlaybackTurn::release() {
  if (lock_ && place_) lock_->leave(place_);
  lock_.reset();
  place_.reset();
}

PlaybackTurn PlaybackLock::enqueue() {
  auto place = std::make_shared<PlaybackTurn::Place>();
  std::lock_guard guard(mutex_);
  place->granted = queue_.empty();
  queue_.push_back(place);
  return PlaybackTurn(shared_from_this(), std::move(place));
}

std::size_t PlaybackLock::queued() const {
  std::lock_guard guard(mutex_);
  return queue_.size();
}

void PlaybackLock::leave(const std::shared_ptr<PlaybackTurn::Place>& place) {
  std::unique_ptr<Resumer> next;
  {
    std::lock_guard guard(mutex_);
    auto it = std::find(queue_.begin(), queue_.end(), place);
    if (it == queue_.end()) return;
    // Only the holder's departure grants a turn. With A, B and C queued, B leaving grants nothing,
    // and A leaving afterwards grants C.
    const bool was_holder = it == queue_.begin();
    queue_.erase(it);
    if (was_holder && !queue_.empty() && !queue_.front()->granted) {
      queue_.front()->granted = true;
      next = std::move(queue_.front()->waiter);
    }
  }
  // Resumed outside the mutex: the next holder may release at once on another thread.
  if (next) next->resume();
}

std::shared_ptr<PlaybackLock> playback_lock_for_route(std::string_view route) {
  // Function-local statics: each made once, race-free, on its route's first use.
  if (route == "uplink") {
    static const auto uplink = std::make_shared<PlaybackLock>();
    return uplink;
  }
  static const auto downlink = std::make_shared<PlaybackLock>();
  return downlink;
}

}  // namespace kestrel
