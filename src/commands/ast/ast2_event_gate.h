// The one way a speech-translation session's events reach its page channel. A session ends with
// exactly one final event ("ast2.session.closed" or "ast2.session.failed"); once it has gone out,
// the gate lets nothing else through, whichever thread (capture, receive loop, supervisor) still
// holds an event. The check and the send happen under one lock, so nothing can slip in after.
#pragma once

#include <mutex>

#include "lib/event_channel.h"
#include "lib/json.h"

namespace kestrel {

class Ast2EventGate {
 public:
  explicit Ast2EventGate(EventChannelPtr channel) : channel_(std::move(channel)) {}

  // Sends unless the session's final event has gone out. A failed channel send is not an error:
  // the page may be gone; the session carries on until it is stopped.
  bool send(const Json& event) {
    std::lock_guard lock(mutex_);
    if (closed_ || !channel_) return false;
    return channel_->send(event);
  }

  // Sends the final event; false (and nothing sent) when another final event was first.
  bool send_final(const Json& event) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    closed_ = true;
    if (channel_) channel_->send(event);
    return true;
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  EventChannelPtr channel_;
};

}  // namespace kestrel
