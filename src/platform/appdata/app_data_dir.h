// Where the application's per-user data lives on this platform: $XDG_DATA_HOME (else
// ~/.local/share) joined with the application identifier.
#pragma once

#include <filesystem>
#include <string>

#include "lib/result.h"

namespace kestrel::platform {

// Resolves the folder without creating it. `environment` lookups go through `getenv` unless a
// lookup function is given (tests). The error text explains why there is no usable folder.
using EnvLookup = const char* (*)(const char*);
Result<std::filesystem::path> user_app_data_dir(const std::string& identifier,
                                                EnvLookup lookup = nullptr);

}  // namespace kestrel::platform
