// A value behind a mutex that records a fault inside its critical section. A holder that ends by an
// exception poisons the lock; later users are told so instead of seeing half-changed state.
#pragma once

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace kestrel {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Runs `f(value)` under the lock. Returns nullopt (and runs nothing) when the lock is poisoned;
  // an exception from `f` poisons the lock and propagates.
  template <class F>
  auto with_lock(F&& f) -> std::optional<std::conditional_t<
      std::is_void_v<std::invoke_result_t<F, T&>>, bool, std::invoke_result_t<F, T&>>> {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::nullopt;
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
        f(value_);
        return true;
      } else {
        return f(value_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace kestrel
