// The shell's one managed state: the ring of recent structured entries and the path of this run's
// session log. The two locks are independent and never held together; no file work happens under
// either.
#pragma once

#include <deque>
#include <filesystem>
#include <optional>

#include "lib/guarded.h"
#include "logging/log_entry.h"

namespace kestrel {

inline constexpr std::size_t kRecentEntryLimit = 100;

struct LogState {
  Guarded<std::deque<LogEntry>> recent;  // newest first
  Guarded<std::optional<std::filesystem::path>> session_file;
};

}  // namespace kestrel
