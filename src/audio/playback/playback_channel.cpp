/*
 * Passes playback commands between threads through one Shared block, which both ends keep alive
 * and whose mutex guards the queue, the sender count and the receiver flag. Each end's destructor
 * records its departure there, which is how the other end learns of it.
 */
#include "audio/playback/playback_channel.h"

namespace kestrel {

PlaybackCommandQueue::Sender::Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
  std::lock_guard lock(shared_->mutex);
  ++shared_->senders;
}

PlaybackCommandQueue::Sender::~Sender() {
  std::lock_guard lock(shared_->mutex);
  --shared_->senders;
  // Wakes a receiver blocked on an empty queue, which would otherwise never notice that the last
  // sender has gone.
  shared_->ready.notify_all();
}

bool PlaybackCommandQueue::Sender::send(PlaybackCommand command) {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->receiver_open) return false;
  shared_->commands.push_back(std::move(command));
  shared_->ready.notify_all();
  return true;
}

PlaybackCommandQueue::Receiver::~Receiver() {
  // A moved-from receiver holds no state and must not close the queue.
  if (!shared_) return;
  std::deque<PlaybackCommand> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_open = false;
    dropped.swap(shared_->commands);
  }
  // Dropping the commands outside the lock breaks their reply channels.
}

std::optional<PlaybackCommand> PlaybackCommandQueue::Receiver::receive() {
  std::unique_lock lock(shared_->mutex);
  shared_->ready.wait(lock, [&] { return !shared_->commands.empty() || shared_->senders == 0; });
  // Empty after the wait means no senders remain; commands queued before they left are still
  // delivered first.
  if (shared_->commands.empty()) return std::nullopt;
  PlaybackCommand command = std::move(shared_->commands.front());
  shared_->commands.pop_front();
  return command;
}

std::pair<std::unique_ptr<PlaybackCommandQueue::Sender>,
          std::unique_ptr<PlaybackCommandQueue::Receiver>>
PlaybackCommandQueue::make() {
  auto shared = std::make_shared<Shared>();
  return {std::make_unique<Sender>(shared), std::make_unique<Receiver>(shared)};
}

}  // namespace kestrel
