// The page's commands for streaming recognition sessions, one per route. All three run as tasks
// of the async runtime.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "lib/command.h"

namespace kestrel {

// `config` and `onEvent`: checks, plans the capture, connects, queues the full request, starts
// the capture and the two tasks; answers the session id.
boost::asio::awaitable<CommandResult> doubao_asr_start(CommandContext, CommandArgs args);
// `sessionId`, `route`, `pcm`, `receivedAt`: queues one chunk the page supplies on the session's
// own outbound queue, behind the chunks already captured; answers the receipt.
boost::asio::awaitable<CommandResult> doubao_asr_send_audio(CommandContext, CommandArgs args);
// `sessionId`: ends the session; null also when no session has the id.
boost::asio::awaitable<CommandResult> doubao_asr_stop(CommandContext, CommandArgs args);

}  // namespace kestrel
