/*
 * Finds a command by name, runs its body and turns the outcome into one reply. The reply callback
 * is wrapped in a shared OnceReply, which both kinds of body answer through; for a task, the
 * coroutine holds a copy until it ends. Results and exceptions meet in send_reply, which encodes
 * the value or passes the error text on.
 */
#include "lib/dispatcher.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <memory>

#include "lib/runtime.h"

namespace kestrel {

namespace {

std::string failure_text(const std::string& command, const char* what) {
  return fmt::format("COMMAND_FAILED|{}: {}", command, what);
}

// Answers the call exactly once; a reply that was never sent (a task destroyed before it finished)
// is sent as an error when the last copy goes.
class OnceReply {
 public:
  OnceReply(std::string command, ReplyFn reply)
      : command_(std::move(command)), reply_(std::move(reply)) {}
  // reply_ is still set only if answer never ran, as when the runtime drops an unfinished task.
  ~OnceReply() {
    if (reply_) reply_(false, failure_text(command_, "the command ended without an answer"));
  }
  void answer(const CommandResult& result) {
    if (!reply_) return;
    // Emptied before the call, so a reply that throws or leads back here cannot be sent twice. The
    // explicit null is needed because a moved-from std::function has no specified state.
    ReplyFn reply = std::move(reply_);
    reply_ = nullptr;
    send_reply(command_, result, reply);
  }

 private:
  std::string command_;
  ReplyFn reply_;
};

}  // namespace

void send_reply(const std::string& command, const CommandResult& result, const ReplyFn& reply) {
  if (!result) {
    reply(false, result.error());
    return;
  }
  std::string text;
  // Only the encoding is guarded; the successful reply is sent outside the try, so an exception
  // from the callback is not taken for an encoding failure.
  try {
    text = to_compact_json(result.value());
  } catch (const std::exception& e) {
    reply(false, failure_text(command, "the answer could not be encoded as JSON"));
    return;
  }
  reply(true, std::move(text));
}

Dispatcher::Dispatcher(std::span<const CommandRow> table, const AppHandle& app, LogState& log)
    : table_(table), app_(app), log_(log) {}

std::string Dispatcher::unknown_command_error(const std::string& name) {
  return fmt::format("Command {} not found", name);
}

bool Dispatcher::invoke(std::string name, Json args, ChannelResolver channels, ReplyFn reply) {
  const CommandRow* row = nullptr;
  for (const auto& candidate : table_) {
    if (candidate.name == name) {
      row = &candidate;
      break;
    }
  }
  // The reply is not called on this path; false tells the caller that no command took the call.
  if (!row) return false;

  auto once = std::make_shared<OnceReply>(name, std::move(reply));
  CommandArgs command_args(name, std::move(args), std::move(channels));
  CommandContext context{app_, log_};

  // Runs before invoke returns. The catches turn an exception into an error reply, so it does not
  // reach the caller.
  if (row->main_thread) {
    try {
      once->answer(row->main_thread(context, command_args));
    } catch (const std::exception& e) {
      once->answer(fail(failure_text(name, e.what())));
    } catch (...) {
      once->answer(fail(failure_text(name, "unknown failure")));
    }
    return true;
  }

  TaskBody body = row->task;
  // The true returned below means handed over, not finished. The task owns its arguments, but
  // context holds references, so the app handle and the log state must outlive it.
  boost::asio::co_spawn(
      runtime::io(),
      [body, context, command_args = std::move(command_args), once,
       name]() mutable -> boost::asio::awaitable<void> {
        // A placeholder, replaced by the body's answer or by one of the catches before it is sent.
        CommandResult result = fail("");
        try {
          result = co_await body(context, std::move(command_args));
        } catch (const std::exception& e) {
          result = fail(failure_text(name, e.what()));
        } catch (...) {
          result = fail(failure_text(name, "unknown failure"));
        }
        once->answer(result);
      },
      boost::asio::detached);
  return true;
}

}  // namespace kestrel
