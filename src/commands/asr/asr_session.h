// One recognition session's life after its connection is open: a writer that drains the outbound
// queue into the connection, a reader that turns every reply into an "asr.result" event, and the
// two ways a session ends (the page's stop, or the connection's end seen by the reader). Both
// tasks run on the connection's strand; captures are joined on the blocking pool, never on a
// runtime worker and never under the registry lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "commands/asr/asr_session_registry.h"
#include "lib/event_channel.h"
#include "net/secure_websocket.h"

namespace kestrel {

// The outbound queue carries binary frames; this one item (no frame is ever empty) asks the writer
// for the WebSocket closing handshake instead.
inline const std::string kAsrCloseMessage;

struct AsrLimits {
  WebSocketLimits connect;                  // resolving and connecting; TLS; the upgrade
  std::chrono::milliseconds close{10'000};  // the closing handshake after a stop
};

AsrLimits asr_limits();

// Replaces the limits of sessions started while it lives. For tests only.
class ScopedAsrLimitsForTests {
 public:
  explicit ScopedAsrLimitsForTests(const AsrLimits& limits);
  ~ScopedAsrLimitsForTests();
  ScopedAsrLimitsForTests(const ScopedAsrLimitsForTests&) = delete;
  ScopedAsrLimitsForTests& operator=(const ScopedAsrLimitsForTests&) = delete;

 private:
  AsrLimits previous_;
};

// Unix milliseconds now, 0 before 1970.
std::int64_t asr_unix_millis_now();

// Sends every queued message in order; ends after the closing handshake, a failed send, or when
// the queue is closed, and then closes the queue so that producers learn it.
boost::asio::awaitable<void> asr_writer_task(AsrOutboundQueuePtr queue,
                                             std::shared_ptr<SecureWebSocket> connection,
                                             std::chrono::milliseconds close_limit);

// Reads until the connection ends, then ends the session if it is still registered, and then
// sends "asr.session.closed" as the session's last event.
boost::asio::awaitable<void> asr_reader_task(std::shared_ptr<SecureWebSocket> connection,
                                             std::string route, std::string session_id,
                                             EventChannelPtr channel);

// The page's stop of a session taken out of the registry: the close message goes out first, the
// capture is stopped and joined, and a connection that has not closed within the close limit
// (a stalled service never drains the queue) is closed here.
boost::asio::awaitable<void> stop_asr_entry(AsrSessionEntry entry,
                                            std::chrono::milliseconds close_limit);

// Stops every registered session, as the page's stop would; answers how many there were.
boost::asio::awaitable<Result<std::size_t>> stop_all_asr_sessions();

}  // namespace kestrel
