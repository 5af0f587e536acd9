/*
 * Keeps one file of log lines per run and a short list of recent entries in memory.
 * init_session_log makes the folder, thins out old files and records the new path twice: in
 * LogState for structured entries and behind a process-wide pointer for plain lines. Until that
 * has run, structured entries fail, while plain lines go to the console alone. Both kinds reach
 * the disk through open_append and write_whole, which open the file anew for each line, so threads
 * share no descriptor.
 */
#include "logging/session_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "logging/console.h"

namespace kestrel {
namespace fs = std::filesystem;

namespace {

std::string system_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}
std::string errno_text(int err) { return system_text(std::error_code(err, std::generic_category())); }

// The folder of session logs is the user's alone.
Status create_log_dir(const fs::path& dir) {
  std::error_code ec;
  bool created = fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("LOG_DIR_CREATE_FAILED: {}", system_text(ec)));
  // Only a folder made by this call is narrowed to its owner; one that already existed keeps its
  // permissions.
  if (created) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  return {};
}

// One write may take fewer bytes than offered, so each round goes on from the count already
// written, and a signal only repeats the round. An error after a partial write leaves the first
// part in the file.
Status write_whole(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("LOG_WRITE_FAILED: {}", errno_text(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Held through a unique_ptr, because a copy would close the same descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<std::unique_ptr<Fd>> open_append(const fs::path& path) {
  if (path.has_parent_path()) {
    if (auto made = create_log_dir(path.parent_path()); !made) return std::move(made).take_error();
  }
  auto file = std::make_unique<Fd>();
  file->fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (file->fd < 0) return fail(fmt::format("LOG_FILE_OPEN_FAILED: {}", errno_text(errno)));
  return file;
}

// Set once, on the first session file of the process; never changed afterwards.
struct GlobalSessionFile {
  Guarded<fs::path> path;
};
std::atomic<GlobalSessionFile*> global_session_file{nullptr};
std::once_flag global_once;

// The first session file of the process stays the target of plain lines, even if init_session_log
// runs again. The object is never freed, since other threads may read it through the pointer at
// any time.
void set_global_session_file(const fs::path& path) {
  std::call_once(global_once, [&] {
    global_session_file.store(new GlobalSessionFile{Guarded<fs::path>(path)});
  });
}

void write_plain_line(ConsoleStream stream, const std::string& raw) {
  // write_console_line escapes once more, which changes nothing: no control characters are left,
  // and backslashes pass through as they are. Escaping here gives the file the same text as the
  // console.
  std::string line = escape_control_characters(raw);
  write_console_line(stream, line);
  GlobalSessionFile* global = global_session_file.load();
  if (!global) return;
  try {
    global->path.with_lock([&](fs::path& path) { (void)append_log_line(path, line); });
  } catch (...) {
    // The lock is now poisoned; plain lines go to the console only from here on.
  }
}

}  // namespace

// For example, 90061 is one day plus 3661 seconds and gives 19700102-010101.
std::string format_session_timestamp(long long unix_seconds) {
  if (unix_seconds < 0) unix_seconds = 0;
  using namespace std::chrono;
  sys_seconds tp{seconds{unix_seconds}};
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss hms{tp - day};
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string session_file_timestamp() { return format_session_timestamp(unix_seconds_now()); }

Result<fs::path> init_session_log(LogState& state, const fs::path& dir) {
  if (auto made = create_log_dir(dir); !made) return std::move(made).take_error();

  struct Kept {
    fs::path path;
    fs::file_time_type written;
  };
  std::vector<Kept> kept;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(fmt::format("LOG_DIR_READ_FAILED: {}", system_text(ec)));
  // A failed increment also turns the iterator into the end iterator, so that error leaves the
  // loop and is caught by the check after it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(fmt::format("LOG_DIR_READ_FAILED: {}", system_text(ec)));
    std::string name = it->path().filename().string();
    if (name.size() < 12 || !name.starts_with("session-") || !name.ends_with(".log")) continue;
    auto written = it->last_write_time(ec);
    if (ec) {
      // A link whose target is gone has no time to sort by; it is not a session file.
      std::error_code link_ec;
      if (it->is_symlink(link_ec)) {
        ec.clear();
        continue;
      }
      return fail(fmt::format("LOG_DIR_READ_FAILED: {}", system_text(ec)));
    }
    kept.push_back({it->path(), written});
  }
  if (ec) return fail(fmt::format("LOG_DIR_READ_FAILED: {}", system_text(ec)));

  if (kept.size() > kSessionFilesKept) {
    // Oldest first: with 63 matches and a limit of 60, the loop visits indexes 0 to 2. The new
    // file does not exist yet and is not counted.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Kept& a, const Kept& b) { return a.written < b.written; });
    for (std::size_t i = 0; i < kept.size() - kSessionFilesKept; ++i) {
      // A folder that matches counts but always stays: fs::remove would take an empty one.
      std::error_code ignored;
      if (fs::is_directory(fs::symlink_status(kept[i].path, ignored))) continue;
      fs::remove(kept[i].path, ignored);
    }
  }

  std::string name = fmt::format("session-{}.log", session_file_timestamp());
  fs::path full = dir / name;

  auto recorded = state.session_file.with_lock([&](std::optional<fs::path>& slot) { slot = full; });
  if (!recorded) return fail("LOG_LOCK_POISONED");
  set_global_session_file(full);

  auto path = current_session_log_path(state);
  if (!path) return std::move(path).take_error();
  if (auto header = append_log_line(*path, fmt::format("=== kestrel2 session log ({}) ===", name));
      !header) {
    return std::move(header).take_error();
  }
  return full;
}

// Hands out a copy, so that file work on the path happens after the lock is released.
Result<fs::path> current_session_log_path(LogState& state) {
  auto copy =
      state.session_file.with_lock([](std::optional<fs::path>& slot) { return slot; });
  if (!copy) return fail("LOG_LOCK_POISONED");
  if (!*copy) return fail("SESSION_LOG_NOT_INITIALIZED");
  return **copy;
}

Status append_log_line(const fs::path& path, const std::string& line) {
  auto file = open_append(path);
  if (!file) return std::move(file).take_error();
  return write_whole((*file)->fd, line + '\n');
}

// The file comes first, so an entry whose write failed never enters the ring. If only the ring's
// lock fails, the caller gets an error although the line is already on disk.
Status append_log_entry(LogState& state, const std::string& source, const std::string& level,
                        const std::string& message) {
  auto path = current_session_log_path(state);
  if (!path) return std::move(path).take_error();

  LogEntry entry{fmt::format("unix:{}", unix_seconds_now()), source, to_upper_utf8(level), message};
  auto file = open_append(*path);
  if (!file) return std::move(file).take_error();
  std::string line;
  try {
    line = to_compact_json(to_json(entry));
  } catch (const std::exception& e) {
    return fail(std::string("LOG_SERIALIZE_FAILED: ") + e.what());
  }
  if (auto written = write_whole((*file)->fd, line + '\n'); !written) return written;

  auto ring = state.recent.with_lock([&](std::deque<LogEntry>& recent) {
    // The entry is moved only here, after its JSON has been written. The newest goes to the front,
    // so the 101st entry pushes the oldest off the back.
    recent.push_front(std::move(entry));
    while (recent.size() > kRecentEntryLimit) recent.pop_back();
  });
  if (!ring) return fail("LOG_LOCK_POISONED");
  return {};
}

Result<std::vector<LogEntry>> recent_log_entries(LogState& state) {
  auto copy = state.recent.with_lock([](std::deque<LogEntry>& recent) {
    return std::vector<LogEntry>(recent.begin(), recent.end());
  });
  if (!copy) return fail("LOG_LOCK_POISONED");
  return std::move(*copy);
}

void log_info_line(const std::string& line) { write_plain_line(ConsoleStream::output, line); }
void log_error_line(const std::string& line) { write_plain_line(ConsoleStream::error, line); }

}  // namespace kestrel
