// What a fake service records, shared between its own thread and the test's: one entry per
// connection and the protocol violations seen, under one lock, with a condition the test can wait
// on. Every change goes through update(), which wakes the waiters.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kestrel::testing {

template <class Connection>
struct FakeRecord {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Connection> connections;
  std::vector<std::string> violations;

  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }

  void violation(std::size_t index, const std::string& text) {
    update([&] { violations.push_back("connection " + std::to_string(index) + ": " + text); });
  }

  std::vector<std::string> violations_so_far() const {
    std::lock_guard lock(mutex);
    return violations;
  }

  bool wait_until(const std::function<bool(const std::vector<Connection>&)>& done,
                  std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return done(connections); });
  }
};

}  // namespace kestrel::testing
