#include "settings/settings_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lib/utf8.h"
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

namespace kestrel {
namespace fs = std::filesystem;

namespace {

std::string os_text(int err) {
  return std::error_code(err, std::generic_category()).message() + " (os error " +
         std::to_string(err) + ")";
}


// 1-based line and column of the character at byte `offset` (columns count characters).
std::string position_of(const std::string& text, std::size_t offset) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// nlohmann's message without its "[json.exception.parse_error.101] parse error at line 1,
// column 2: " prefix.
std::string syntax_message(const std::string& what) {
  auto colon = what.find(": ");
  std::string message = colon == std::string::npos ? what : what.substr(colon + 2);
  if (!message.empty()) message[0] = static_cast<char>(std::tolower(message[0]));
  return message;
}

Status write_file_atomically(const fs::path& path, const std::string& bytes) {
  fs::path temp = path;
  temp += ".tmp-" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("SETTINGS_WRITE_FAILED: " + os_text(errno));
  std::size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return fail("SETTINGS_WRITE_FAILED: " + os_text(err));
  }
  return {};
}

}  // namespace

Result<AppSettings> load_app_settings(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::status(path, ec)) || ec) return default_app_settings();

  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("SETTINGS_READ_FAILED: " + os_text(errno));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return fail("SETTINGS_READ_FAILED: " + os_text(errno ? errno : EIO));
  std::string text = buffer.str();
  if (fs::is_directory(path, ec)) return fail("SETTINGS_READ_FAILED: " + os_text(EISDIR));
  if (!utf8::is_valid(text)) {
    return fail("SETTINGS_READ_FAILED: stream did not contain valid UTF-8");
  }
  if (is_blank_unicode(text)) return default_app_settings();

  // Position where reading stopped for a record error: the end of the JSON value.
  std::size_t end = text.find_last_not_of(" \t\r\n");
  end = end == std::string::npos ? text.size() : end + 1;

  std::string duplicate;
  Json value;
  try {
    int depth = 0;
    std::set<std::string> seen;
    value = Json::parse(text, [&](int d, Json::parse_event_t event, Json& parsed) {
      if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) {
        ++depth;
      } else if (event == Json::parse_event_t::object_end ||
                 event == Json::parse_event_t::array_end) {
        --depth;
      } else if (event == Json::parse_event_t::key && depth == 1 && duplicate.empty()) {
        auto key = parsed.get<std::string>();
        if (!seen.insert(key).second) duplicate = key;
      }
      return true;
    });
  } catch (const Json::parse_error& e) {
    std::size_t at = e.byte == 0 ? 0 : e.byte - 1;
    return fail("SETTINGS_PARSE_FAILED: " + syntax_message(e.what()) + position_of(text, at + 1));
  }
  if (!duplicate.empty()) {
    bool known = false;
    for (auto name : kAppSettingsFields) known = known || name == duplicate;
    if (known) {
      return fail("SETTINGS_PARSE_FAILED: duplicate field `" + duplicate + "`" +
                  position_of(text, end));
    }
  }
  if (value.is_array() && value.size() > kAppSettingsFields.size()) {
    return fail("SETTINGS_PARSE_FAILED: trailing characters" + position_of(text, end));
  }
  auto record = read_app_settings(value);
  if (!record) return fail("SETTINGS_PARSE_FAILED: " + record.error() + position_of(text, end));
  return normalize_app_settings(std::move(*record));
}

Result<AppSettings> save_app_settings(const fs::path& path, const AppSettings& settings) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail("SETTINGS_DIR_CREATE_FAILED: " + ec.message());
  }
  AppSettings normalized = normalize_app_settings(settings);
  std::string text;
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
