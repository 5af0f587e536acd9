// settings.json: read fresh on every load, rewritten whole on every save.
#pragma once

#include <filesystem>

#include "lib/result.h"
#include "settings/app_settings.h"

namespace kestrel {

// The stored record, normalized; the defaults when there is no file or its text is blank.
// Errors: "SETTINGS_READ_FAILED: {}", "SETTINGS_PARSE_FAILED: {} at line {} column {}".
Result<AppSettings> load_app_settings(const std::filesystem::path& path);

// Writes the normalized record through a temporary file in the same folder, flushed and renamed
// over the old one, so that a crash or a full disk never leaves a truncated file; answers it.
// Errors: "SETTINGS_DIR_CREATE_FAILED: {}", "SETTINGS_SERIALIZE_FAILED: {}",
// "SETTINGS_WRITE_FAILED: {}".
Result<AppSettings> save_app_settings(const std::filesystem::path& path,
                                      const AppSettings& settings);

}  // namespace kestrel
