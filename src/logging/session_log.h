// The session log: one UTF-8 file of lines per run under the application data directory's "logs"
// folder. Structured entries go through LogState; the speech-translation sessions' plain tagged
// lines go through the process-wide path. Every line is opened, appended in one write and closed,
// so nothing needs flushing and a crash loses nothing already written.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "lib/result.h"
#include "logging/log_state.h"

namespace kestrel {

inline constexpr std::size_t kSessionFilesKept = 60;

// YYYYMMDD-HHMMSS of the current UTC time.
std::string session_file_timestamp();
// The same form for given Unix seconds (negative counts as 0).
std::string format_session_timestamp(long long unix_seconds);

// Prunes the folder to the 60 most recent session files, names the new one, records it and writes
// its header. Returns the new file's full path.
Result<std::filesystem::path> init_session_log(LogState& state, const std::filesystem::path& dir);

Result<std::filesystem::path> current_session_log_path(LogState& state);

// Appends `line` and one line feed, creating the file (user-only) and its folder as needed.
Status append_log_line(const std::filesystem::path& path, const std::string& line);

Status append_log_entry(LogState& state, const std::string& source, const std::string& level,
                        const std::string& message);

Result<std::vector<LogEntry>> recent_log_entries(LogState& state);

// Plain tagged lines: to the console (through its own writer thread, so a stalled console never
// holds up the caller), then to the session file when one exists. Control characters inside the
// text are escaped so that outside text cannot add lines or steer a terminal.
void log_info_line(const std::string& line);
void log_error_line(const std::string& line);

}  // namespace kestrel
