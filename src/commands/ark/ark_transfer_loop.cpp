#include "commands/ark/ark_transfer_loop.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrel {
namespace {

class TransferLoop {
 public:
  TransferLoop() : multi_(curl_multi_init()) {
    if (!multi_) throw std::runtime_error("the transfer handle could not be created");
    // One connection per transfer, as when each call had its own client: no HTTP/2 stream of one
    // sentence rides on another sentence's connection.
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    std::thread([this] { run(); }).detach();
  }

  void add(CURL* easy, std::function<void(CURLcode)> done) {
    {
      std::lock_guard guard(mutex_);
      incoming_.emplace_back(easy, std::move(done));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  void run() {
    while (true) {
      take_incoming();
      int running = 0;
      curl_multi_perform(multi_, &running);
      finish_completed();
      // curl shortens the wait to its nearest time limit; a new transfer wakes it at once.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void take_incoming() {
    std::vector<std::pair<CURL*, std::function<void(CURLcode)>>> taken;
    {
      std::lock_guard guard(mutex_);
      taken.swap(incoming_);
    }
    for (auto& [easy, done] : taken) {
      if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        done(CURLE_FAILED_INIT);
        continue;
      }
      running_.emplace(easy, std::move(done));
    }
  }

  void finish_completed() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(multi_, easy);
      auto found = running_.find(easy);
      if (found == running_.end()) continue;
      auto done = std::move(found->second);
      running_.erase(found);
      done(code);
    }
  }

  CURLM* multi_;
  std::mutex mutex_;
  std::vector<std::pair<CURL*, std::function<void(CURLcode)>>> incoming_;
  std::unordered_map<CURL*, std::function<void(CURLcode)>> running_;  // the loop thread's alone
};

}  // namespace

Result<void> start_ark_transfer(CURL* easy, std::function<void(CURLcode)> done) {
  try {
    // Never destroyed, like the runtime: no exit path tears the loop down under a transfer.
    static TransferLoop* loop = new TransferLoop();
    loop->add(easy, std::move(done));
    return {};
  } catch (const std::exception& error) {
    return fail(fmt::format("the transfer thread could not be started: {}", error.what()));
  }
}

}  // namespace kestrel
