// The start-up hook: opens this run's session log, writes the banner and the first entry. Every
// failure in here is swallowed; the program then runs without a session log.
#pragma once

#include "lib/app_handle.h"
#include "logging/log_state.h"

namespace kestrel {

void setup_app(const AppHandle& app, LogState& log);

}  // namespace kestrel
