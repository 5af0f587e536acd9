// The speech-synthesis commands: one that prepares a request without connecting, and the two live
// commands that queue one utterance on their route and answer at once with its session id.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "lib/command.h"

namespace kestrel {

boost::asio::awaitable<CommandResult> doubao_tts_prepare_formal_request(CommandContext context,
                                                                        CommandArgs args);
boost::asio::awaitable<CommandResult> doubao_tts_start_downlink_live(CommandContext context,
                                                                     CommandArgs args);
boost::asio::awaitable<CommandResult> doubao_tts_start_uplink_live(CommandContext context,
                                                                   CommandArgs args);

}  // namespace kestrel
