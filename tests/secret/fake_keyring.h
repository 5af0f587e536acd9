// A keyring that answers as told, remembers what it was given, and can be held back to stand in
// for one behind an unlock prompt or a service still starting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/secret/protection_key.h"

namespace kestrel::testing {

class FakeKeyring : public platform::KeyVault {
 public:
  explicit FakeKeyring(State state, std::uint8_t key_byte = 0x42) : state_(state) {
    key_.fill(key_byte);
  }

  Lookup fetch() override {
    std::unique_lock lock(mutex_);
    ++fetches_;
    // Bounded, so that a test whose caller wrongly waits here fails instead of hanging.
    if (!released_.wait_for(lock, std::chrono::seconds(10), [this] { return !held_; }))
      gave_up_ = true;
    Lookup lookup;
    lookup.state = state_;
    if (state_ == State::found) lookup.key = key_;
    lookup.detail = "the fake keyring says " + std::to_string(static_cast<int>(state_));
    return lookup;
  }

  Status store(const platform::ProtectionKey& given) override {
    std::unique_lock lock(mutex_);
    ++stores_;
    if (hold_next_store_) {
      hold_next_store_ = false;
      if (!store_released_.wait_for(lock, std::chrono::seconds(10),
                                    [this] { return stores_released_; }))
        gave_up_ = true;
    }
    if (refuse_store_) return fail("the collection is read-only");
    key_ = given;
    state_ = State::found;
    return {};
  }

  // Every look-up waits from now until release().
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  // The next store waits from now until release_store(), as one behind an unlock prompt; later
  // stores are not held.
  void hold_next_store() {
    std::lock_guard lock(mutex_);
    hold_next_store_ = true;
    stores_released_ = false;
  }
  void release_store() {
    {
      std::lock_guard lock(mutex_);
      stores_released_ = true;
    }
    store_released_.notify_all();
  }
  void refuse_store() {
    std::lock_guard lock(mutex_);
    refuse_store_ = true;
  }
  platform::ProtectionKey key() {
    std::lock_guard lock(mutex_);
    return key_;
  }
  int fetches() {
    std::lock_guard lock(mutex_);
    return fetches_;
  }
  // A look-up or a store waited out its bound instead of being released.
  bool gave_up() {
    std::lock_guard lock(mutex_);
    return gave_up_;
  }
  int stores() {
    std::lock_guard lock(mutex_);
    return stores_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::condition_variable store_released_;
  State state_;
  platform::ProtectionKey key_{};
  bool held_ = false;
  bool refuse_store_ = false;
  bool hold_next_store_ = false;
  bool stores_released_ = true;
  bool gave_up_ = false;
  int fetches_ = 0;
  int stores_ = 0;
};

}  // namespace kestrel::testing
