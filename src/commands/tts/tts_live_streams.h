// The live synthesis streams of the process, queued or speaking. A lost page can neither see nor
// stop them, and translated speech must not go on behind a blank window: on a page loss the
// queued ones are dropped before they connect and the speaking one is cut off at once. Each
// stream also holds the ticket of the page that asked for it, so a stream that the loss's stop
// missed (it had not connected yet) still learns of the loss. Nothing else stops a stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>

#include "lib/page_generation.h"
#include "lib/result.h"
#include "net/secure_websocket.h"

namespace kestrel {

class TtsLiveStream {
 public:
  // Whether the stream is to go: its page was lost since it was asked for.
  bool dropped() const;
  // The stream's connection, cut off by a drop; cut off at once when the stream is already
  // dropped.
  void attach(std::shared_ptr<SecureWebSocket> connection);
  // Drops the stream as a page loss does.
  void drop();

 private:
  const PageTicket page_;
  mutable std::mutex mutex_;
  bool dropped_ = false;
  std::weak_ptr<SecureWebSocket> connection_;
};

// Registered from the command until the stream ends (the handle's destruction leaves).
class TtsLiveStreamEntry {
 public:
  TtsLiveStreamEntry();
  ~TtsLiveStreamEntry();
  TtsLiveStreamEntry(const TtsLiveStreamEntry&) = delete;
  TtsLiveStreamEntry& operator=(const TtsLiveStreamEntry&) = delete;

  const std::shared_ptr<TtsLiveStream>& stream() const { return stream_; }

 private:
  std::shared_ptr<TtsLiveStream> stream_;
};

// Drops every live stream (the page was lost); answers how many there were.
boost::asio::awaitable<Result<std::size_t>> stop_all_tts_live_streams();

}  // namespace kestrel
