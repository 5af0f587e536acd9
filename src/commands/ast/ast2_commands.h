// The page's commands for speech-translation sessions; each runs as a task on the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "lib/command.h"

namespace kestrel {

// `config` (DoubaoAst2StartConfig), `onEvent` (channel): checks, starts the route's capture,
// registers the session, starts its task and answers its id before any network traffic.
boost::asio::awaitable<CommandResult> doubao_ast2_start(CommandContext context, CommandArgs args);

// `sessionId`: stops that session; an id that is not registered is no error. Answers null.
boost::asio::awaitable<CommandResult> doubao_ast2_stop(CommandContext context, CommandArgs args);

// Stops every registered session; how many were registered when it began.
boost::asio::awaitable<Result<std::size_t>> stop_all_ast2_sessions();

// Stops every registered session; answers how many were registered when it began.
boost::asio::awaitable<CommandResult> doubao_ast2_stop_all(CommandContext context,
                                                           CommandArgs args);

}  // namespace kestrel
