#include "commands/asr/asr_session.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "commands/asr/asr_frame.h"
#include "commands/asr/asr_result.h"
#include "commands/asr/asr_session_closed.h"
#include "lib/runtime.h"
#include "logging/console.h"
#include "net/closing_handshake.h"

namespace kestrel {

namespace asio = boost::asio;

namespace {

std::mutex limits_mutex;
AsrLimits current_limits;

// On the blocking pool: a capture thread may take one turn of its loop to notice the flag.
asio::awaitable<void> join_capture(std::optional<CaptureHandle> capture) {
  if (!capture) co_return;
  auto join = [capture = std::make_shared<CaptureHandle>(std::move(*capture))]() mutable {
    stop_capture(std::move(*capture));
    return true;
  };
  (void)co_await runtime::run_blocking(std::move(join));
}

asio::awaitable<void> close_after(std::shared_ptr<SecureWebSocket> connection,
                                  std::chrono::milliseconds limit) {
  asio::steady_timer timer(connection->strand(), limit);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  connection->close_on_strand("the closing handshake timed out");
}

// The reader's end of a session still registered. Finding the entry gone means the page's stop
// took it, and the page then expects no word of it; finding it here makes this the one end that
// tells the page. The event waits for the capture's join, so no audio event can follow it.
asio::awaitable<void> end_asr_session_from_reader(const std::string& route,
                                                  const std::string& session_id,
                                                  const std::string& reason,
                                                  EventChannel& channel) {
  auto taken = AsrSessionRegistry::instance().remove(session_id);
  if (!taken || !*taken) co_return;
  AsrSessionEntry entry = std::move(**taken);
  entry.queue->close();
  entry.connection->close_on_strand("the session ended");
  co_await join_capture(std::move(entry.capture));
  write_console_line(ConsoleStream::error,
                     fmt::format("[doubao-asr] asr.session.closed route={} sessionId={} reason={}",
                                 route, session_id, reason));
  (void)channel.send(write_asr_session_closed_event(route, session_id, reason));
}

}  // namespace

AsrLimits asr_limits() {
  std::lock_guard lock(limits_mutex);
  return current_limits;
}

ScopedAsrLimitsForTests::ScopedAsrLimitsForTests(const AsrLimits& limits) {
  std::lock_guard lock(limits_mutex);
  previous_ = current_limits;
  current_limits = limits;
}

ScopedAsrLimitsForTests::~ScopedAsrLimitsForTests() {
  std::lock_guard lock(limits_mutex);
  current_limits = previous_;
}

std::int64_t asr_unix_millis_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

asio::awaitable<void> asr_writer_task(AsrOutboundQueuePtr queue,
                                      std::shared_ptr<SecureWebSocket> connection,
                                      std::chrono::milliseconds close_limit) {
  for (;;) {
    auto message = co_await queue->pop();
    if (!message) break;
    if (message->empty()) {
      // The recognition service is asked to close without a code or reason of ours.
      co_await close_with_handshake(*connection, close_limit,
                                    boost::beast::websocket::close_reason{});
      break;
    }
    auto sent = co_await connection->send(*message);
    if (!sent) break;
  }
  queue->close();
}

asio::awaitable<void> asr_reader_task(std::shared_ptr<SecureWebSocket> connection,
                                      std::string route, std::string session_id,
                                      EventChannelPtr channel) {
  WebSocketMessage message{WebSocketMessage::Kind::ended, {}};
  for (;;) {
    message = co_await connection->read();
    if (message.kind != WebSocketMessage::Kind::binary &&
        message.kind != WebSocketMessage::Kind::text) {
      break;
    }
    const std::int64_t received_at = asr_unix_millis_now();
    auto event = message.kind == WebSocketMessage::Kind::text
                     ? parse_asr_result_payload(route, message.payload, received_at)
                     : parse_asr_server_frame(route, message.payload, received_at);
    if (!event) continue;
    log_asr_result(*event);
    (void)channel->send(write_asr_result_event(*event));
  }
  const std::string reason = asr_connection_end_reason(message, connection->stream().reason());
  co_await end_asr_session_from_reader(route, session_id, reason, *channel);
}

asio::awaitable<void> stop_asr_entry(AsrSessionEntry entry, std::chrono::milliseconds close_limit) {
  (void)entry.queue->push(kAsrCloseMessage);
  co_await join_capture(std::move(entry.capture));
  // A writer stuck behind a stalled service never reaches the close message: the limit ends it.
  asio::co_spawn(entry.connection->strand(), close_after(entry.connection, close_limit),
                 asio::detached);
}

asio::awaitable<Result<std::size_t>> stop_all_asr_sessions() {
  auto ids = AsrSessionRegistry::instance().ids();
  if (!ids) co_return std::move(ids).take_error();
  std::size_t stopped = 0;
  for (const auto& id : *ids) {
    auto taken = AsrSessionRegistry::instance().remove(id);
    if (!taken) co_return std::move(taken).take_error();
    if (!*taken) continue;
    co_await stop_asr_entry(std::move(**taken), asr_limits().close);
    ++stopped;
  }
  co_return stopped;
}

}  // namespace kestrel
