/*
 * Loads and saves the settings file, normalizing the record in both directions. Loading goes from
 * bytes through the UTF-8 and blank checks to the parser; saving builds the whole text first and
 * only then touches the file. Failures come back as results whose prefix names the failed stage.
 */
#include "settings/settings_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "lib/utf8.h"
#include "settings/settings_file_reader.h"

namespace kestrel {
namespace fs = std::filesystem;

namespace {

// ENOENT, for example, gives "No such file or directory (os error 2)".
std::string os_text(int err) {
  return fmt::format("{} (os error {})", std::error_code(err, std::generic_category()).message(),
                     err);
}


Status write_file_atomically(const fs::path& path, const std::string& bytes) {
  fs::path temp = path;
  // The process id keeps two processes from writing the same temporary file.
  temp += fmt::format(".tmp-{}", ::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("SETTINGS_WRITE_FAILED: {}", os_text(errno)));
  std::size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal came before any byte was written, so the same call is repeated.
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // write may take less than offered: if 60 of 100 bytes went out, the next turn starts at byte
    // 60.
    done += static_cast<std::size_t>(n);
  }
  // Flushing must come before the rename; otherwise a crash could leave the real name on a file
  // whose bytes never reached the disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The descriptor is closed after a failure as well, but the first error is the one kept.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return fail(fmt::format("SETTINGS_WRITE_FAILED: {}", os_text(err)));
  }
  return {};
}

}  // namespace

Result<AppSettings> load_app_settings(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::status(path, ec)) || ec) return default_app_settings();

  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("SETTINGS_READ_FAILED: {}", os_text(errno)));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // An empty file sets a fail flag on `buffer`, not on `in`, and so goes on to the blank check.
  if (in.bad()) return fail(fmt::format("SETTINGS_READ_FAILED: {}", os_text(errno ? errno : EIO)));
  std::string text = buffer.str();
  // A directory can open like a file and yield no text; without this check it would pass for a
  // blank file.
  if (fs::is_directory(path, ec))
    return fail(fmt::format("SETTINGS_READ_FAILED: {}", os_text(EISDIR)));
  if (!utf8::is_valid(text)) {
    return fail("SETTINGS_READ_FAILED: stream did not contain valid UTF-8");
  }
  if (is_blank_unicode(text)) return default_app_settings();

  auto record = read_settings_file_text(text);
  if (!record) return fail(fmt::format("SETTINGS_PARSE_FAILED: {}", record.error()));
  return normalize_app_settings(std::move(*record));
}

Result<AppSettings> save_app_settings(const fs::path& path, const AppSettings& settings) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(fmt::format("SETTINGS_DIR_CREATE_FAILED: {}", ec.message()));
  }
  AppSettings normalized = normalize_app_settings(settings);
  std::string text;
  // The strict dump throws on invalid UTF-8. It runs before the file is opened, so the old
  // settings survive such a failure.
  try {
    text = to_settings_file_text(normalized);
  } catch (const std::exception& e) {
    return fail(std::string("SETTINGS_SERIALIZE_FAILED: ") + e.what());
  }
  if (auto written = write_file_atomically(path, text); !written) {
    return std::move(written).take_error();
  }
  return normalized;
}

}  // namespace kestrel
