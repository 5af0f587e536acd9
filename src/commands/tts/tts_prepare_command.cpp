/*
 * Answers the preparing command: it reads the `request` argument strictly, takes the key from the
 * environment, builds the prepared request and replies with its public fields. The first step that
 * fails ends the command with its error.
 */
#include "commands/tts/tts_commands.h"
#include "commands/tts/tts_prepared_request.h"

namespace kestrel {

boost::asio::awaitable<CommandResult> doubao_tts_prepare_formal_request(CommandContext context,
                                                                        CommandArgs args) {
  auto raw = args.value("request");
  if (!raw) co_return std::move(raw).take_error();
  auto request = read_formal_tts_command_request(*raw);
  if (!request) co_return args.error("request", request.error());
  // The key is read before the profile and the translation are judged, so a missing key is
  // reported ahead of any fault in them.
  auto key = read_tts_api_key();
  if (!key) co_return std::move(key).take_error();
  auto prepared = prepare_formal_tts_request(
      std::move(request->stable_translation), std::move(request->generation_token),
      std::move(request->target_language), std::move(request->voice_profile), std::move(*key));
  if (!prepared) co_return std::move(prepared).take_error();
  co_return prepared_tts_request_reply(*prepared);
}

}  // namespace kestrel
