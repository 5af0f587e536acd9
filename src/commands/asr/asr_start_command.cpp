#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "commands/asr/asr_audio_path.h"
#include "commands/asr/asr_commands.h"
#include "commands/asr/asr_frame.h"
#include "commands/asr/asr_session.h"
#include "lib/deployment.h"
#include "lib/page_generation.h"
#include "lib/runtime.h"
#include "lib/utf8.h"
#include "lib/uuid.h"
#include "logging/session_log.h"

namespace kestrel {

namespace asio = boost::asio;

namespace {

std::string connect_error_text(const WebSocketConnectFailure& failure) {
  switch (failure.step) {
    case WebSocketConnectFailure::Step::url:
      return "ASR_WS_REQUEST_FAILED|" + failure.text;
    case WebSocketConnectFailure::Step::header:
      return "ASR_WS_HEADER_FAILED|failed to parse header value";
    case WebSocketConnectFailure::Step::refused:
      return map_asr_connect_error(failure.text, failure.http_status);
    case WebSocketConnectFailure::Step::network:
      break;
  }
  return map_asr_connect_error(failure.text, 0);
}

// The page that asked for the session was lost while it started: the session was stopped at once.
constexpr const char* kAsrPageLostError =
    "ASR_PAGE_LOST|the page was lost while the session started; it was stopped";

// A task of the session ended by an exception: the reader can no longer tear the session down,
// and its capture would run on, so it is torn down here as the reader's end would, with a line
// that says why.
void end_asr_session_after_exception(std::string session_id, std::exception_ptr error) {
  std::string text = "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  log_error_line(fmt::format("[doubao-asr] session_task_failed sessionId={} error={}", session_id,
                             utf8::make_valid(text)));
  auto tear_down = [session_id]() -> asio::awaitable<void> {
    auto taken = AsrSessionRegistry::instance().remove(session_id);
    if (!taken || !*taken) co_return;
    AsrSessionEntry entry = std::move(**taken);
    entry.queue->close();
    entry.connection->close("the session's task failed");
    if (!entry.capture) co_return;
    auto join = [capture = std::make_shared<CaptureHandle>(std::move(*entry.capture))] {
      stop_capture(std::move(*capture));
      return true;
    };
    (void)co_await runtime::run_blocking(std::move(join));
  };
  asio::co_spawn(runtime::io(), tear_down, asio::detached);
}

}  // namespace

asio::awaitable<CommandResult> doubao_asr_start(CommandContext, CommandArgs args) {
  const PageTicket page;
  auto raw_config = args.value("config");
  if (!raw_config) co_return std::move(raw_config).take_error();
  auto read = read_asr_start_config(*raw_config);
  if (!read) co_return args.error("config", read.error());
  auto channel = args.channel("onEvent");
  if (!channel) co_return std::move(channel).take_error();

  auto checked = check_formal_asr_config(std::move(*read));
  if (!checked) co_return std::move(checked).take_error();
  const ValidatedAsrConfig& config = *checked;

  // Device look-ups and probes open the device: off the runtime's workers. (The work is a named
  // local: GCC 12 destroys a lambda temporary inside a co_await expression twice.)
  auto make_plan = [config] { return plan_asr_capture(config); };
  auto plan = co_await runtime::run_blocking(std::move(make_plan));
  if (!plan) co_return std::move(plan).take_error();

  auto url = asr_endpoint_info(config);
  if (!url) co_return std::move(url).take_error();
  const std::string session_id = new_uuid();
  const std::vector<UpgradeHeader> headers = {
      {std::string(kAsrOfficialAuthHeader), config.apiKey},
      {"X-Api-Resource-Id", std::string(kAsrOfficialResourceId)},
      {"X-Api-Connect-Id", session_id},
      {"X-Api-Sequence", "-1"},
  };
  for (const auto& header : headers) {
    if (auto valid = check_asr_header_value(header.value); !valid) {
      co_return std::move(valid).take_error();
    }
  }

  const AsrLimits limits = asr_limits();
  auto connection = std::make_shared<SecureWebSocket>(asio::make_strand(runtime::io()));
  // The connection's deadline handlers run on its strand: its connect must run there too, or the
  // two race over the socket and the timer.
  auto failure = co_await asio::co_spawn(connection->strand(),
                                         connection->connect(*url, headers, limits.connect),
                                         asio::use_awaitable);
  if (failure) {
    connection->close();
    co_return fail(connect_error_text(*failure));
  }

  auto queue = std::make_shared<Ast2OutboundQueue>(connection->strand());
  auto request = build_asr_full_request(config);
  Result<std::string> frame = request ? encode_asr_frame(asr_message::kFullClientRequest, 0,
                                                         kAsrSerializationJson, *request)
                                      : Result<std::string>(std::move(request).take_error());
  if (!frame) {
    connection->close();
    co_return std::move(frame).take_error();
  }
  if (!queue->push(std::move(*frame))) {
    connection->close();
    co_return fail("ASR_WS_SEND_FAILED|channel closed");
  }

  auto start_capture = [plan = *plan, queue, channel = *channel] {
    return start_asr_capture(plan, queue, channel);
  };
  auto capture = co_await runtime::run_blocking(std::move(start_capture));
  if (!capture) {
    queue->close();
    connection->close();
    co_return std::move(capture).take_error();
  }

  // Registered before the reader runs: a connection that ends at once still finds its entry, so
  // its capture is stopped rather than left running.
  AsrSessionEntry entry{config.route, std::move(*capture), queue, connection};
  if (auto inserted = AsrSessionRegistry::instance().insert(session_id, std::move(entry));
      !inserted) {
    queue->close();
    connection->close();
    co_return std::move(inserted).take_error();
  }
  auto on_task_end = [session_id](std::exception_ptr error) {
    if (error) end_asr_session_after_exception(session_id, error);
  };
  asio::co_spawn(connection->strand(), asr_writer_task(queue, connection, limits.close),
                 on_task_end);
  asio::co_spawn(connection->strand(),
                 asr_reader_task(connection, config.route, session_id, *channel), on_task_end);
  if (page.page_lost()) {
    if (auto taken = AsrSessionRegistry::instance().remove(session_id); taken && *taken) {
      co_await stop_asr_entry(std::move(**taken), limits.close);
    }
    co_return fail(kAsrPageLostError);
  }
  co_return OrderedJson(session_id);
}

}  // namespace kestrel
