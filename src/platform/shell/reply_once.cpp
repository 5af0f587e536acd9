/*
 * Keeps a command's answer single: an atomic flag lets only the first caller reach the sink, and
 * the destructor answers for a handler that let every copy of its reply go.
 */
#include "platform/shell/reply_once.h"

#include "platform/shell/shell_log.h"

namespace kestrel::platform {

std::string command_failure_text(const std::string& command, const std::string& what) {
  return "COMMAND_FAILED|" + command + ": " + what;
}

ReplyOnce::ReplyOnce(std::string command, AnswerSink sink)
    : command_(std::move(command)), sink_(std::move(sink)) {}

ReplyOnce::~ReplyOnce() {
  if (answered_.load()) return;
  shell_log_error("command " + command_ + " ended without an answer");
  answer(false, command_failure_text(command_, "the command ended without an answer"));
}

void ReplyOnce::answer(bool ok, std::string payload) {
  // exchange returns the old value, so of two threads answering together just one sees false.
  if (answered_.exchange(true)) return;
  // The destructor comes through here too, where an escaping exception would end the process.
  try {
    sink_(ok, std::move(payload));
  } catch (const std::exception& e) {
    shell_log_error("the answer to " + command_ + " could not be delivered: " + e.what());
  }
}

ReplyFn ReplyOnce::reply_fn(std::shared_ptr<ReplyOnce> once) {
  return [once = std::move(once)](bool ok, std::string payload) {
    once->answer(ok, std::move(payload));
  };
}

}  // namespace kestrel::platform
