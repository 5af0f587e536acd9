// How a session ends: stopped by the page, or failed by its task once its attempts are spent (or
// a failure that no retry can mend). Either way it leaves the registry, its writer and connection
// are released, its capture is stopped and joined, and the page gets exactly one of
// "ast2.session.closed" and "ast2.session.failed", after which nothing more of the session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "commands/ast/ast2_session.h"

namespace kestrel {

// Queues the current transport's FinishSession, when a transport was ever ready and its queue is
// still open.
void send_ast2_finish_frame(Ast2Session& session);

// Stops the current transport's writer: its queue closes, refusing later puts.
void cancel_ast2_writer(Ast2Session& session);

// An id that is not registered is not an error: nothing happens.
boost::asio::awaitable<void> stop_ast2_session(std::string session_id);

// Removes, marks stopped, cancels the writer, wakes the task and joins the capture. The session,
// if it was registered.
boost::asio::awaitable<Ast2SessionPtr> remove_ast2_session(std::string session_id);

// Sends "ast2.session.failed" with `error`, unless the session had already left the registry.
boost::asio::awaitable<void> fail_ast2_session(Ast2SessionPtr session, std::string error);

}  // namespace kestrel
