/*
 * Lists the session families and, when the page is lost, stops them one after another in a single
 * detached coroutine. The loss is marked on the calling thread before that coroutine is started,
 * and each family's outcome is then passed to the log as its own entry.
 */
#include "lib/session_families.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <string>

#include "commands/asr/asr_session.h"
#include "commands/ast/ast2_commands.h"
#include "commands/tts/tts_live_streams.h"
#include "lib/page_generation.h"
#include "lib/runtime.h"
#include "logging/session_log.h"

namespace kestrel {

std::span<const SessionFamily> session_families() {
  // Static, because the returned span still refers to this array after the function has returned.
  static const SessionFamily families[] = {
      {"speech translation", stop_all_ast2_sessions},
      {"speech recognition", stop_all_asr_sessions},
      {"speech synthesis", stop_all_tts_live_streams},
  };
  return families;
}

void stop_every_session(LogState& log) {
  // First, so that a start still under way when the page went stops its own session (the stops
  // below cannot see a session registered after them).
  note_page_lost();
  // The coroutine can outlive this call, so `log` must stay alive until the last family is done.
  boost::asio::co_spawn(
      runtime::io(),
      [&log]() -> boost::asio::awaitable<void> {
        for (const auto& family : session_families()) {
          std::string outcome;
          // Caught inside the loop, so a family whose stop throws a standard exception does not
          // keep the later ones from being stopped.
          try {
            auto stopped = co_await family.stop_all();
            outcome = stopped ? fmt::format("{} stopped", *stopped)
                              : fmt::format("failed: {}", stopped.error());
          } catch (const std::exception& e) {
            outcome = fmt::format("failed: {}", e.what());
          }
          (void)append_log_entry(log, "app", "INFO",
                                 fmt::format("Page lost: {} sessions {}", family.name, outcome));
        }
      },
      boost::asio::detached);
}

}  // namespace kestrel
