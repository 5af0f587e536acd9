// Routes each command from the page to its body by exact name.
#pragma once

#include <span>
#include <string>

#include "lib/command.h"

namespace kestrel {

class Dispatcher {
 public:
  Dispatcher(std::span<const CommandRow> table, const AppHandle& app, LogState& log);

  // True when the name is in the table: the call has been answered, or its task will answer it.
  // False otherwise, and the caller answers with `unknown_command_error`.
  bool invoke(std::string name, Json args, ChannelResolver channels, ReplyFn reply);

  static std::string unknown_command_error(const std::string& name);

 private:
  std::span<const CommandRow> table_;
  const AppHandle& app_;
  LogState& log_;
};

// Encodes a body's result as the reply; a value that cannot be encoded (invalid UTF-8) and a body
// that threw are answered with an error text naming the command, so no call goes unanswered.
void send_reply(const std::string& command, const CommandResult& result, const ReplyFn& reply);

}  // namespace kestrel
