/*
 * Serves the page's two calls on a running session: adding a chunk of audio and ending the
 * session. Both find the session by id in the shared `AsrSessionRegistry`. A chunk is checked and
 * framed first, so a bad one never reaches the registry, and ending takes the entry out before it
 * is shut down.
 */
#include "commands/asr/asr_audio_path.h"
#include "commands/asr/asr_commands.h"
#include "commands/asr/asr_frame.h"
#include "commands/asr/asr_session.h"
#include "commands/asr/asr_start_config.h"

namespace kestrel {

namespace asio = boost::asio;

namespace {

Result<std::string> session_id_argument(const CommandArgs& args) {
  auto id = args.text("sessionId");
  if (!id) return std::move(id).take_error();
  if (is_blank(*id)) return fail("ASR_SESSION_INVALID|sessionId is required");
  return std::move(*id);
}

}  // namespace

asio::awaitable<CommandResult> doubao_asr_send_audio(CommandContext, CommandArgs args) {
  auto session_id = args.text("sessionId");
  if (!session_id) co_return std::move(session_id).take_error();
  auto route = args.text("route");
  if (!route) co_return std::move(route).take_error();
  auto pcm = args.bytes("pcm");
  if (!pcm) co_return std::move(pcm).take_error();
  auto received_at = args.i64("receivedAt");
  if (!received_at) co_return std::move(received_at).take_error();

  if (is_blank(*session_id)) co_return fail("ASR_SESSION_INVALID|sessionId is required");
  auto receipt = validate_asr_audio_chunk(*route, *pcm, *received_at);
  if (!receipt) co_return std::move(receipt).take_error();
  auto frame = build_asr_audio_frame(*pcm);
  if (!frame) co_return std::move(frame).take_error();
  // The page's chunk joins the session's one queue, behind what the capture queued before it.
  if (auto queued = AsrSessionRegistry::instance().queue_message(*session_id, std::move(*frame));
      !queued) {
    co_return std::move(queued).take_error();
  }
  // The receipt states that the chunk was queued, not that it was sent; its byte count is the raw
  // PCM size, before compression.
  co_return write_asr_audio_receipt(*receipt);
}

asio::awaitable<CommandResult> doubao_asr_stop(CommandContext, CommandArgs args) {
  auto session_id = session_id_argument(args);
  if (!session_id) co_return std::move(session_id).take_error();
  auto taken = AsrSessionRegistry::instance().remove(*session_id);
  if (!taken) co_return std::move(taken).take_error();
  // The entry has left the registry before this wait, so a second stop meanwhile finds no session
  // and answers null.
  if (*taken) co_await stop_asr_entry(std::move(**taken), asr_limits().close);
  co_return OrderedJson(nullptr);
}

}  // namespace kestrel
