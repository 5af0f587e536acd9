// How a session ends for the page: stopped by the page, or failed by its task once its attempts
// are spent (or a failure that no retry can mend). Either way it leaves the registry, its record
// ends (Ast2Session::end), its capture is stopped and joined, and the page gets exactly one of
// "ast2.session.closed" and "ast2.session.failed", after which nothing more of the session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <string>

#include "commands/ast/ast2_session.h"

namespace kestrel {

// An id that is not registered is not an error: nothing happens. FinishSession goes to the
// service first, and "ast2.session.closed" follows once the session's connection is released
// (each wait bounded).
boost::asio::awaitable<void> stop_ast2_session(std::string session_id);

// Removes, ends without FinishSession and joins the capture. The session, if it was registered.
boost::asio::awaitable<Ast2SessionPtr> remove_ast2_session(std::string session_id);

// Sends "ast2.session.failed" with `error`, unless the session had already left the registry.
boost::asio::awaitable<void> fail_ast2_session(Ast2SessionPtr session, std::string error);

// The text of an exception that ended one of a session's tasks, for its error and its line.
std::string ast2_exception_text(std::exception_ptr error);

// The end of a session whose task was ended by an exception: the task can no longer release its
// connection or fail the session itself, and the capture would otherwise run on with nothing
// sending its audio. The connection goes and the session fails with the exception's text.
// Any thread; returns at once.
void fail_ast2_session_after_exception(Ast2SessionPtr session, std::exception_ptr error);

}  // namespace kestrel
