// PlaybackLock: one asynchronous first-come-first-served lock per route. Holding it is the right
// to run one speech session on that route, so two sentences of one route are never spoken over
// each other or out of order. A request takes its place (a PlaybackTurn) synchronously, inside
// the command, so places follow the order in which the commands arrived; the stream task later
// waits for its turn without occupying a thread. A turn leaves the queue when it is released or
// destroyed, whichever comes first, so every exit path (an exception included) frees the route.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

namespace kestrel {

class PlaybackLock;

// One place in a route's queue. Movable, not copyable; leaving the scope releases it.
class PlaybackTurn {
 public:
  PlaybackTurn() = default;
  PlaybackTurn(PlaybackTurn&& other) noexcept;
  PlaybackTurn& operator=(PlaybackTurn&& other) noexcept;
  PlaybackTurn(const PlaybackTurn&) = delete;
  PlaybackTurn& operator=(const PlaybackTurn&) = delete;
  ~PlaybackTurn() { release(); }

  // Resumes (on the awaiting coroutine's executor) once every earlier place has been released.
  boost::asio::awaitable<void> wait();
  // Leaves the queue; the next place, if any, is granted. Idempotent.
  void release();

 private:
  friend class PlaybackLock;
  struct Place;
  PlaybackTurn(std::shared_ptr<PlaybackLock> lock, std::shared_ptr<Place> place)
      : lock_(std::move(lock)), place_(std::move(place)) {}

  std::shared_ptr<PlaybackLock> lock_;
  std::shared_ptr<Place> place_;
};

class PlaybackLock : public std::enable_shared_from_this<PlaybackLock> {
 public:
  // A place at the back of the queue; granted at once when the queue was empty.
  PlaybackTurn enqueue();

  // Places in the queue, the holder included; 0 when the route is free.
  std::size_t queued() const;

 private:
  friend class PlaybackTurn;
  void leave(const std::shared_ptr<PlaybackTurn::Place>& place);

  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<PlaybackTurn::Place>> queue_;
};

// The process's lock of "uplink", and of "downlink" for every other route; each made on first use.
std::shared_ptr<PlaybackLock> playback_lock_for_route(std::string_view route);

}  // namespace kestrel
