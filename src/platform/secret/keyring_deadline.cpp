#include "platform/secret/keyring_deadline.h"

#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace kestrel::platform {

namespace {

template <class T, class F>
std::shared_future<T> start_on_own_thread(F call) {
  auto promise = std::make_shared<std::promise<T>>();
  std::shared_future<T> answer = promise->get_future().share();
  std::thread([promise, call = std::move(call)]() mutable { promise->set_value(call()); }).detach();
  return answer;
}

bool is_ready(const std::shared_future<KeyVault::Lookup>& call) {
  return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

class DeadlineKeyring final : public KeyVault {
 public:
  DeadlineKeyring(std::shared_ptr<KeyVault> keyring, std::chrono::milliseconds deadline)
      : keyring_(std::move(keyring)), deadline_(deadline) {}

  Lookup fetch() override {
    std::shared_future<Lookup> call;
    {
      std::lock_guard lock(mutex_);
      // Only a late key is worth taking; any other late answer may be stale by now.
      if (!pending_.valid() || (is_ready(pending_) && pending_.get().state != State::found)) {
        pending_ = start_on_own_thread<Lookup>([keyring = keyring_] { return keyring->fetch(); });
      }
      call = pending_;
    }
    if (call.wait_for(deadline_) != std::future_status::ready) {
      Lookup timed_out;
      timed_out.detail = late_text();
      return timed_out;
    }
    std::lock_guard lock(mutex_);
    pending_ = {};
    return call.get();
  }

  Status store(const ProtectionKey& key) override {
    auto call =
        start_on_own_thread<Status>([keyring = keyring_, turn = store_turn_, key]() -> Status {
          std::lock_guard one_at_a_time(*turn);
          // A store that timed out may have written since the caller last looked; writing over it
          // would lose every text protected under it.
          Lookup held = keyring->fetch();
          if (held.state == State::found) return Status{};
          if (held.state != State::absent) return fail(held.detail);
          return keyring->store(key);
        });
    if (call.wait_for(deadline_) != std::future_status::ready) return fail(late_text());
    return call.get();
  }

 private:
  std::string late_text() const {
    return "the keyring did not answer within " + std::to_string(deadline_.count()) + " ms";
  }

  std::shared_ptr<KeyVault> keyring_;
  std::chrono::milliseconds deadline_;
  std::mutex mutex_;
  std::shared_future<Lookup> pending_;  // a look-up still running, or done and not yet taken
  // Held by the store that is in the keyring; shared with its thread, which may outlive us.
  std::shared_ptr<std::mutex> store_turn_ = std::make_shared<std::mutex>();
};

}  // namespace

std::shared_ptr<KeyVault> keyring_with_deadline(std::shared_ptr<KeyVault> keyring,
                                                std::chrono::milliseconds deadline) {
  return std::make_shared<DeadlineKeyring>(std::move(keyring), deadline);
}

}  // namespace kestrel::platform
