// The two live commands: check and plan the request, take the route's place in its queue, start
// the stream task and answer at once with the session id. Everything after that reaches the page
// only as "tts.playback" statuses on its channel.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <exception>

#include "commands/tts/playback_lock.h"
#include "commands/tts/tts_commands.h"
#include "commands/tts/tts_live_plan.h"
#include "commands/tts/tts_live_streams.h"
#include "commands/tts/tts_log.h"
#include "lib/runtime.h"
#include "logging/console.h"

namespace kestrel {

namespace asio = boost::asio;

namespace {

void print_line(const std::string& line) { write_console_line(ConsoleStream::error, line); }

// Waits for the route's turn, runs one session while holding it and gives the turn back. The turn
// is released when this frame ends, whatever ends it.
asio::awaitable<void> tts_stream_task(std::string route, std::string token, TtsLiveRequest request,
                                      PlaybackTurn turn, EventChannelPtr channel,
                                      TtsSessionLimits limits, WebSocketStrand strand,
                                      std::shared_ptr<TtsLiveStreamEntry> live) {
  print_line(fmt::format("[doubao-tts] {} playback queued route={} generationToken={}", route,
                         route, token));
  co_await turn.wait();
  if (live->stream()->dropped()) {
    print_line(fmt::format("[doubao-tts] {} playback dropped: the page was lost generationToken={}",
                           route, token));
    co_return;
  }
  print_line(fmt::format("[doubao-tts] {} playback lock_acquired route={} generationToken={}",
                         route, route, token));
  Status outcome = co_await tts_live_session(std::move(request), std::move(channel), limits,
                                             std::move(strand), live->stream());
  print_line(fmt::format("[doubao-tts] {} playback lock_released route={} generationToken={}",
                         route, route, token));
  if (!outcome) {
    print_line(fmt::format("[doubao-tts] {} live stream stopped: {}",
                           route == "uplink" ? "uplink" : "downlink", outcome.error()));
  }
  turn.release();
}

asio::awaitable<CommandResult> start_live(CommandArgs args, Result<TtsLiveRequest> planned,
                                          EventChannelPtr channel) {
  if (!planned) co_return std::move(planned).take_error();
  TtsLiveRequest request = std::move(*planned);
  formal_tts_log(formal_log_context(request.prepared), "command_invoked");
  const std::string route = request.prepared.route;
  const std::string token = request.prepared.generation_token;
  const std::string session_id = request.plan.session_id;
  // The place is taken here, before the task starts, so places follow the commands' order.
  PlaybackTurn turn = playback_lock_for_route(route == "uplink" ? "uplink" : "downlink")->enqueue();
  auto live = std::make_shared<TtsLiveStreamEntry>();  // belongs to the page that asks now
  auto strand = asio::make_strand(runtime::io());
  auto task = tts_stream_task(route, token, std::move(request), std::move(turn), std::move(channel),
                              tts_session_limits(), strand, std::move(live));
  asio::co_spawn(strand, std::move(task), [route, token](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      print_line(fmt::format("[doubao-tts] {} live stream stopped: {} generationToken={}", route,
                             e.what(), token));
    }
  });
  co_return OrderedJson(session_id);
}

// Both commands, in their order: `request`, `onEvent`, the key, the route's plan.
template <class Read, class Plan>
asio::awaitable<CommandResult> run_live_command(CommandArgs args, Read read, Plan plan) {
  auto raw = args.value("request");
  if (!raw) co_return std::move(raw).take_error();
  auto request = read(*raw);
  if (!request) co_return args.error("request", request.error());
  auto channel = args.channel("onEvent");
  if (!channel) co_return std::move(channel).take_error();
  auto key = read_tts_api_key();
  if (!key) co_return std::move(key).take_error();
  auto planned = plan(std::move(*request), std::move(*key));
  co_return co_await start_live(std::move(args), std::move(planned), std::move(*channel));
}

}  // namespace

asio::awaitable<CommandResult> doubao_tts_start_downlink_live(CommandContext context,
                                                              CommandArgs args) {
  co_return co_await run_live_command(
      std::move(args), read_formal_downlink_live_tts_command_request, plan_downlink_live_tts);
}

asio::awaitable<CommandResult> doubao_tts_start_uplink_live(CommandContext context,
                                                            CommandArgs args) {
  co_return co_await run_live_command(std::move(args), read_formal_uplink_live_tts_command_request,
                                      plan_uplink_live_tts);
}

}  // namespace kestrel
