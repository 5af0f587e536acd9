// Runs one task command body on the runtime, as the dispatcher would, and waits for its answer;
// `channel` is what every `onEvent` argument resolves to (none: the resolver refuses).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <string>

#include "lib/command.h"
#include "lib/runtime.h"

namespace kestrel::testing {

inline CommandResult run_task_command(CommandContext context, const std::string& name,
                                      const TaskBody& body, const Json& args,
                                      EventChannelPtr channel) {
  CommandArgs command_args(name, args, [channel](const Json&) -> Result<EventChannelPtr> {
    if (!channel) return fail("no channel");
    return channel;
  });
  std::promise<CommandResult> done;
  auto answer = done.get_future();
  boost::asio::co_spawn(
      runtime::io(),
      [&done, body, context, command_args]() -> boost::asio::awaitable<void> {
        try {
          done.set_value(co_await body(context, command_args));
        } catch (...) {
          done.set_exception(std::current_exception());
        }
      },
      boost::asio::detached);
  return answer.get();
}

}  // namespace kestrel::testing
