// The per-route lock: places follow arrival order, holders never overlap, and the route is free
// after every exit path, an exception and a turn that was never awaited included.
#include "commands/tts/playback_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

TEST(PlaybackLock, ServesInArrivalOrderWithoutOverlapAndSurvivesExceptions) {
  auto lock = std::make_shared<PlaybackLock>();
  boost::asio::thread_pool pool(4);
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  constexpr int kRequests = 12;
  std::vector<PlaybackTurn> turns;
  // Places are taken in this order on one thread, as the commands take them.
  for (int i = 0; i < kRequests; ++i) turns.push_back(lock->enqueue());
  // The tasks start in reverse order: the queue, not the start, decides.
  std::atomic<int> done{0};
  for (int i = kRequests - 1; i >= 0; --i) {
    boost::asio::co_spawn(
        pool,
        [&, i, turn = std::move(turns[static_cast<std::size_t>(i)])]() mutable
        -> boost::asio::awaitable<void> {
          co_await turn.wait();
          int now = ++inside;
          int seen = max_inside.load();
          while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
          }
          {
            std::lock_guard g(mutex);
            order.push_back(i);
          }
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 2ms);
          co_await timer.async_wait(boost::asio::use_awaitable);
          --inside;
          if (i % 3 == 0) throw std::runtime_error("session failed");
          turn.release();
        },
        [&](std::exception_ptr) { ++done; });
  }
  pool.join();
  EXPECT_EQ(done.load(), kRequests);
  EXPECT_EQ(max_inside.load(), 1);
  std::vector<int> expected;
  for (int i = 0; i < kRequests; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(lock->queued(), 0u);
}

TEST(PlaybackLock, DroppedPlacesPassTheTurnOn) {
  auto lock = std::make_shared<PlaybackLock>();
  auto first = lock->enqueue();
  auto second = lock->enqueue();
  auto third = lock->enqueue();
  EXPECT_EQ(lock->queued(), 3u);
  { PlaybackTurn gone = std::move(second); }  // never awaited: leaves from the middle
  EXPECT_EQ(lock->queued(), 2u);
  first.release();
  first.release();  // idempotent
  boost::asio::io_context io;
  bool granted = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await third.wait();
        granted = true;
      },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(granted);
  third.release();
  EXPECT_EQ(lock->queued(), 0u);
}

TEST(PlaybackLock, OneLockPerRoute) {
  EXPECT_EQ(playback_lock_for_route("uplink"), playback_lock_for_route("uplink"));
  EXPECT_EQ(playback_lock_for_route("downlink"), playback_lock_for_route("downlink"));
  EXPECT_NE(playback_lock_for_route("uplink"), playback_lock_for_route("downlink"));
}

}  // namespace
}  // namespace kestrel
