/*
 * Commands that stop one session by its id or all sessions the registry lists. Both end in
 * stop_ast2_session, and the stop-all work sits in a function of its own that yields a plain
 * count, which the command wraps as JSON.
 */
#include "commands/ast/ast2_commands.h"
#include "commands/ast/ast2_session_end.h"
#include "commands/ast/ast2_session_registry.h"

namespace kestrel {

namespace asio = boost::asio;

asio::awaitable<CommandResult> doubao_ast2_stop(CommandContext, CommandArgs args) {
  auto session_id = args.text("sessionId");
  if (!session_id) co_return std::move(session_id).take_error();
  co_await stop_ast2_session(*session_id);
  co_return OrderedJson(nullptr);
}

asio::awaitable<Result<std::size_t>> stop_all_ast2_sessions() {
  auto ids = Ast2SessionRegistry::instance().ids();
  if (!ids) co_return std::move(ids).take_error();
  for (const auto& id : *ids) co_await stop_ast2_session(id);
  // Counts the ids listed before the first stop; the outcome of the single stops is not looked at.
  co_return ids->size();
}

asio::awaitable<CommandResult> doubao_ast2_stop_all(CommandContext, CommandArgs) {
  auto stopped = co_await stop_all_ast2_sessions();
  if (!stopped) co_return std::move(stopped).take_error();
  co_return OrderedJson(*stopped);
}

}  // namespace kestrel
