#include "platform/appdata/app_data_dir.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace kestrel::platform {

Result<std::filesystem::path> user_app_data_dir(const std::string& identifier, EnvLookup lookup) {
  if (!lookup) lookup = [](const char* name) -> const char* { return std::getenv(name); };
  namespace fs = std::filesystem;

  // The XDG base directory rules: a relative XDG_DATA_HOME is invalid and ignored.
  if (const char* data_home = lookup("XDG_DATA_HOME"); data_home && *data_home) {
    fs::path base(data_home);
    if (base.is_absolute()) return base / identifier;
  }
  std::string home;
  if (const char* env_home = lookup("HOME"); env_home && *env_home) {
    home = env_home;
  } else if (!lookup("HOME")) {
    // Only the real environment falls back to the password database.
    if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
      home = pw->pw_dir;
    }
  }
  if (home.empty()) return fail("the home directory is not set");
  fs::path base(home);
  if (!base.is_absolute()) {
    return fail(fmt::format("the home directory \"{}\" is not an absolute path", home));
  }
  return base / ".local" / "share" / identifier;
}

}  // namespace kestrel::platform
