#include "commands/ast/ast2_session_end.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "audio/capture/capture_thread.h"
#include "commands/ast/ast2_clock.h"
#include "commands/ast/ast2_session_registry.h"
#include "lib/runtime.h"
#include "lib/utf8.h"
#include "logging/session_log.h"

namespace kestrel {
namespace {

// Joins the capture thread on the blocking pool: it may be in the middle of a device read.
boost::asio::awaitable<void> stop_entry_capture(Ast2SessionEntry& entry) {
  if (!entry.capture) co_return;
  CaptureHandle capture = std::move(*entry.capture);
  entry.capture.reset();
  auto join = [capture = std::move(capture)]() mutable {
    stop_capture(std::move(capture));
    return true;
  };
  (void)co_await runtime::run_blocking(std::move(join));
}

// Takes the session out of the registry and ends it; the session is still able to send its final
// event afterwards.
boost::asio::awaitable<Ast2SessionPtr> end_registered(const std::string& session_id,
                                                      bool send_finish) {
  auto entry = Ast2SessionRegistry::instance().remove(session_id);
  if (!entry) co_return nullptr;
  Ast2SessionPtr session = entry->session;
  session->end(send_finish);
  co_await stop_entry_capture(*entry);
  co_return session;
}

// Waits on the blocking pool until the session's task has let its connection go. Bounded: the
// task's own limits end it well within this, and a stop must answer regardless.
boost::asio::awaitable<void> wait_for_release(const Ast2SessionPtr& session) {
  const auto limit =
      session->timing.finish_limit + session->timing.close_limit + std::chrono::milliseconds(1'000);
  auto wait = [session, limit] { return session->wait_released(limit); };
  (void)co_await runtime::run_blocking(std::move(wait));
}

}  // namespace

boost::asio::awaitable<void> stop_ast2_session(std::string session_id) {
  Ast2SessionPtr session = co_await end_registered(session_id, true);
  if (!session) co_return;
  co_await wait_for_release(session);
  log_info_line(fmt::format("[doubao-ast2] ast2.session.closed sessionId={}", session->session_id));
  session->events.send_final(Json{{"type", "ast2.session.closed"},
                                  {"route", session->route()},
                                  {"sessionId", session->session_id},
                                  {"receivedAt", ast2_unix_millis_now()}});
}

boost::asio::awaitable<Ast2SessionPtr> remove_ast2_session(std::string session_id) {
  co_return co_await end_registered(session_id, false);
}

boost::asio::awaitable<void> fail_ast2_session(Ast2SessionPtr session, std::string error) {
  session->end(false);
  // Whoever takes the session out of the registry ends it: a stop that came first has already
  // sent "ast2.session.closed", and no "ast2.session.failed" may follow it.
  if (!co_await remove_ast2_session(session->session_id)) co_return;
  const bool sent = session->events.send_final(Json{{"type", "ast2.session.failed"},
                                                    {"route", session->route()},
                                                    {"sessionId", session->session_id},
                                                    {"error", error},
                                                    {"receivedAt", ast2_unix_millis_now()}});
  if (!sent) co_return;
  log_info_line(fmt::format("[doubao-ast2] ast2.session.failed route={} sessionId={} error={}",
                            session->route(), session->session_id, error));
}

std::string ast2_exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return utf8::make_valid(e.what());
  } catch (...) {
  }
  return "unknown error";
}

void fail_ast2_session_after_exception(Ast2SessionPtr session, std::exception_ptr error) {
  std::string text = "AST2_SESSION_TASK_FAILED|" + ast2_exception_text(error);
  log_error_line(
      fmt::format("[doubao-ast2] ast2.session.error route={} sessionId={} stage=task "
                  "error={}",
                  session->route(), session->session_id, text));
  session->end(false);
  boost::asio::post(session->strand, [session] {
    if (session->current_transport) session->current_transport->close_on_strand();
    session->current_transport.reset();
    session->mark_released();
  });
  boost::asio::co_spawn(session->strand, fail_ast2_session(session, std::move(text)),
                        boost::asio::detached);
}

}  // namespace kestrel
