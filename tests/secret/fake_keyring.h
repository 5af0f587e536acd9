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
    std::lock_guard lock(mutex_);
    ++stores_;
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
  // A look-up waited out its bound instead of being released.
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
  State state_;
  platform::ProtectionKey key_{};
  bool held_ = false;
  bool refuse_store_ = false;
  bool gave_up_ = false;
  int fetches_ = 0;
  int stores_ = 0;
};

}  // namespace kestrel::testing
