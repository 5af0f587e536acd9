// The render worker's command queue: unbounded, first in first out, one receiver. Sending fails
// once the receiver is gone; the receiver sees the queue closed once every sender is gone. Commands
// still queued when the receiver goes are dropped with their reply channels, which their waiters
// then see closed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "lib/result.h"

namespace kestrel {

struct AppendCommand {
  std::vector<std::uint8_t> pcm;
  std::promise<Status> reply;
};
struct FinishCommand {
  std::promise<Status> reply;
};
using PlaybackCommand = std::variant<AppendCommand, FinishCommand>;

class PlaybackCommandQueue {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<PlaybackCommand> commands;
    int senders = 0;
    bool receiver_open = true;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> shared);
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender();
    // False (and the command dropped) when the receiver is gone.
    bool send(PlaybackCommand command);

   private:
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Receiver(Receiver&&) = default;
    Receiver(const Receiver&) = delete;
    ~Receiver();
    // The next command, or nothing once the queue is empty and every sender is gone.
    std::optional<PlaybackCommand> receive();

   private:
    std::shared_ptr<Shared> shared_;
  };

  // A connected pair.
  static std::pair<std::unique_ptr<Sender>, std::unique_ptr<Receiver>> make();
};

}  // namespace kestrel
