// An event channel that keeps what the session sends, for tests to wait on and inspect.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/event_channel.h"
#include "lib/json.h"

namespace kestrel::testing {

class RecordingChannel : public EventChannel {
 public:
  bool send_text(std::string json_text) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(Json::parse(json_text));
      texts_.push_back(std::move(json_text));
      arrivals_.push_back(std::chrono::steady_clock::now());
    }
    changed_.notify_all();
    return true;
  }

  std::vector<Json> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

  std::vector<Json> of_type(const std::string& type) const {
    std::vector<Json> out;
    for (auto& e : events()) {
      if (e.value("type", "") == type) out.push_back(e);
    }
    return out;
  }

  // When the `index`th event of `type` arrived; the epoch when it has not.
  std::chrono::steady_clock::time_point arrival_of(const std::string& type,
                                                   std::size_t index = 0) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (events_[i].value("type", "") != type) continue;
      if (index-- == 0) return arrivals_[i];
    }
    return {};
  }

  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (auto& e : events()) out.push_back(e.value("type", ""));
    return out;
  }

  // Waits until `done(events)` holds; false on time-out.
  bool wait_until(const std::function<bool(const std::vector<Json>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(events_); });
  }

  bool wait_for_type(const std::string& type, std::size_t count = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return wait_until(
        [&](const std::vector<Json>& events) {
          std::size_t n = 0;
          for (auto& e : events) n += e.value("type", "") == type;
          return n >= count;
        },
        limit);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Json> events_;
  std::vector<std::string> texts_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
};

// A channel whose send of an event of one type throws, as a broken event writer would inside a
// session's task.
class ThrowingChannel : public RecordingChannel {
 public:
  explicit ThrowingChannel(std::string type) : quoted_type_("\"" + std::move(type) + "\"") {}
  bool send_text(std::string json_text) override {
    if (json_text.find(quoted_type_) != std::string::npos) {
      throw std::runtime_error("event writer broke");
    }
    return RecordingChannel::send_text(std::move(json_text));
  }

 private:
  std::string quoted_type_;
};

}  // namespace kestrel::testing
