// The command that translates one committed sentence with one chat-completions request. Stateless:
// every call checks its argument and the key, sends one request on a client of its own and reads
// one reply; nothing is retried or remembered.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "commands/ark/ark_command_request.h"
#include "commands/ark/ark_service.h"
#include "lib/command.h"

namespace kestrel {

// Where the command's "[ark-command]" lines go: standard error in the program.
using ArkLogLine = std::function<void(const std::string& line)>;

// Every step after reading the argument, against `service`, logging through `log`.
boost::asio::awaitable<CommandResult> translate_stable_source(ArkStableSourceCommandRequest request,
                                                              ArkService service, ArkLogLine log);

// Task body of `ark_translate_stable_source`: reads `request`, then the steps above against the
// deployment's service.
boost::asio::awaitable<CommandResult> ark_translate_stable_source(CommandContext context,
                                                                  CommandArgs args);

}  // namespace kestrel
