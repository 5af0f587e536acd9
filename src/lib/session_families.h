// Every family of sessions the page can start, each with how to stop all of its sessions at once.
// A page that is lost (its web process crashed or was killed) can no longer see or stop what it
// started: captures would keep streaming and translated speech keep playing into the call behind
// a blank window. Then every session of every family is stopped. A new family adds one row.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <span>
#include <string_view>

#include "lib/result.h"
#include "logging/log_state.h"

namespace kestrel {

struct SessionFamily {
  std::string_view name;  // for the log line
  boost::asio::awaitable<Result<std::size_t>> (*stop_all)();
};

std::span<const SessionFamily> session_families();

// Marks the page lost (a start still under way then stops the session it registers), stops every
// session of every family on the async runtime and logs what each stopped; returns at once. Any
// thread.
void stop_every_session(LogState& log);

}  // namespace kestrel
