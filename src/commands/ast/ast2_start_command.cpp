/*
 * Starts a session for a page and answers with its id. The configuration is checked first and the
 * page is told that the session is connecting; then the device is resolved and the capture started
 * on the blocking pool. The session is registered before its supervisor is spawned, because
 * stopping and failing both find it through the registry. Errors up to registration go back as the
 * command's result and leave no entry behind.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "audio/devices/endpoint_catalogue.h"
#include "audio/loopback/loopback_capture.h"
#include "audio/microphone/microphone_capture.h"
#include "commands/ast/ast2_audio_sink.h"
#include "commands/ast/ast2_capture_plan.h"
#include "commands/ast/ast2_commands.h"
#include "commands/ast/ast2_config_checks.h"
#include "commands/ast/ast2_session_end.h"
#include "commands/ast/ast2_session_registry.h"
#include "commands/ast/ast2_supervisor.h"
#include "lib/page_generation.h"
#include "lib/runtime.h"
#include "lib/uuid.h"
#include "logging/session_log.h"

namespace kestrel {

namespace asio = boost::asio;

namespace {

// Writes the capture line (even when the capture then fails to start) and starts the plan's
// capture with the session's audio sink. Blocks while the device is probed and the thread starts.
Result<CaptureHandle> start_ast2_capture(const Ast2CapturePlan& plan,
                                         const Ast2SessionPtr& session) {
  // The look-up serves the log line alone: an unknown device leaves the label empty and the start
  // goes on.
  auto device = find_audio_device(plan.config.device_id);
  const std::string label = device ? device->label : "";
  log_info_line("[doubao-ast2] ast2.capture.started route=" + session->route() +
                " inputKind=" + std::string(ast2_input_kind_word(plan.kind)) +
                " deviceId=" + plan.config.device_id + " label=" + label);
  // The sink shares ownership of the session, so the record outlives any chunk the capture thread
  // is still delivering, even after the session has left the registry.
  CaptureSink sink = [session](const CaptureChunk& chunk, std::string_view) {
    ast2_audio_sink(*session, chunk.pcm, chunk.captured_at_ms);
  };
  // Every kind other than the downlink loopback is captured as a microphone.
  if (plan.kind == Ast2CaptureKind::downlink_loopback) {
    return start_loopback_capture(plan.config, std::move(sink));
  }
  return start_microphone_capture(plan.config, std::move(sink));
}

// The page that asked for the session was lost while it started: the session was stopped at once.
constexpr const char* kAst2PageLostError =
    "AST2_PAGE_LOST|the page was lost while the session started; it was stopped";

}  // namespace

asio::awaitable<CommandResult> doubao_ast2_start(CommandContext, CommandArgs args) {
  // Created before the first suspension, so that the check at the end covers the whole start,
  // including the slow device work.
  const PageTicket page;
  auto raw_config = args.value("config");
  if (!raw_config) co_return std::move(raw_config).take_error();
  auto read = read_ast2_start_config(*raw_config);
  if (!read) co_return args.error("config", read.error());
  auto channel = args.channel("onEvent");
  if (!channel) co_return std::move(channel).take_error();
  // Refers into `read`, which lives in the coroutine's frame and therefore stays valid across the
  // suspensions below.
  const DoubaoAst2StartConfig& config = *read;

  if (auto valid = validate_ast2_start_config(config); !valid)
    co_return std::move(valid).take_error();
  const std::string session_id = new_uuid();
  auto playback = resolve_ast2_playback_request(config);
  if (!playback) co_return std::move(playback).take_error();
  // Taken before the devices are opened, so times measured from it include that work. It is a
  // steady clock, unlike the wall-clock "receivedAt" sent to the page.
  const Ast2Instant started_at = std::chrono::steady_clock::now();

  // Worked out once, so that the event and the log line report the same target audio.
  const std::string target_format = ast2_target_audio_format(config);
  const std::uint32_t target_rate = ast2_target_audio_rate(config);
  const std::uint32_t target_bits = ast2_target_audio_bits(config);
  (*channel)->send(Json{{"type", "ast2.session.connecting"},
                        {"route", config.route},
                        {"sessionId", session_id},
                        {"sourceAudioFormat", "wav"},
                        {"sourceAudioRate", 16000},
                        {"sourceAudioBits", 16},
                        {"sourceAudioChannels", 1},
                        {"targetAudioFormat", target_format},
                        {"targetAudioRate", target_rate},
                        {"targetAudioBits", target_bits},
                        {"targetAudioChannels", 1},
                        {"receivedAt", ast2_unix_millis_now()}});
  log_info_line("[doubao-ast2] ast2.session.connecting route=" + config.route + " sessionId=" +
                session_id + " sourceAudio=wav/16000/16/1 targetAudio=" + target_format + "/" +
                std::to_string(target_rate) + "/" + std::to_string(target_bits) +
                "/1 playbackAudio=" + ast2_expected_payload_format(config));

  // Device look-ups and probes open the device: off the runtime's workers. (The work is a named
  // local: GCC 12 destroys a lambda temporary inside a co_await expression twice.)
  auto resolve_plan = [config] { return resolve_ast2_capture_plan(config); };
  // The work captured its own copy of the configuration, as it runs on another thread while this
  // coroutine is suspended.
  auto plan = co_await runtime::run_blocking(std::move(resolve_plan));
  if (!plan) {
    log_info_line("[doubao-ast2] ast2.session.start_failed route=" + config.route +
                  " sessionId=" + session_id + " error=" + plan.error());
    co_return std::move(plan).take_error();
  }

  // The strand keeps the session's handlers from running at the same time, even when several
  // threads serve the runtime.
  auto session = std::make_shared<Ast2Session>(session_id, config, *playback, started_at, *channel,
                                               asio::make_strand(runtime::io()), ast2_timing());
  auto start_capture = [plan = *plan, session] { return start_ast2_capture(plan, session); };
  auto capture = co_await runtime::run_blocking(std::move(start_capture));
  // Nothing is registered yet, so there is no entry to take back: returning drops this function's
  // hold on the session.
  if (!capture) co_return std::move(capture).take_error();

  // The capture is already running and now belongs to the entry. If the insertion fails, the entry
  // is dropped, which tells the capture to stop.
  Ast2SessionEntry entry{session, std::move(*capture)};
  if (auto inserted = Ast2SessionRegistry::instance().insert(session_id, std::move(entry));
      !inserted) {
    co_return std::move(inserted).take_error();
  }
  // The handler runs when the supervisor ends, with a null pointer after a normal end. An
  // exception has to be turned into a failed session here, since the task that would have reported
  // it is gone.
  asio::co_spawn(session->strand, ast2_transport_supervisor(session),
                 [session](std::exception_ptr error) {
                   if (error) fail_ast2_session_after_exception(session, error);
                 });
  // Asked after registration because stop_ast2_session does nothing for an id it cannot find. The
  // stop also joins the capture and waits, within its limits, for the connection to be released
  // before the error is returned.
  if (page.page_lost()) {
    log_info_line("[doubao-ast2] ast2.session.start_failed route=" + config.route +
                  " sessionId=" + session_id + " error=" + kAst2PageLostError);
    co_await stop_ast2_session(session_id);
    co_return fail(kAst2PageLostError);
  }
  co_return OrderedJson(session_id);
}

}  // namespace kestrel
