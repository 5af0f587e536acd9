// The shapes shared by the dispatch table and the command bodies.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string_view>

#include "lib/app_handle.h"
#include "lib/command_args.h"
#include "lib/json.h"
#include "lib/result.h"
#include "logging/log_state.h"

namespace kestrel {

// A body's answer: the JSON value to resolve the page's call with, or the error text to reject it.
using CommandResult = Result<OrderedJson>;

// What the shell supplies to every call besides the page's arguments.
struct CommandContext {
  const AppHandle& app;
  LogState& log;
};

// Runs to completion on the main thread.
using MainThreadBody = std::function<CommandResult(CommandContext&, const CommandArgs&)>;
// Runs as one task on the async runtime.
using TaskBody = std::function<boost::asio::awaitable<CommandResult>(CommandContext, CommandArgs)>;

struct CommandRow {
  std::string_view name;
  MainThreadBody main_thread;  // exactly one of the two is set
  TaskBody task;
};

// The reply of one call; the dispatcher calls it exactly once, with `ok` and the JSON text of the
// value, or with !ok and the error text.
using ReplyFn = std::function<void(bool ok, std::string payload)>;

}  // namespace kestrel
