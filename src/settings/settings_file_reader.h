// Reads the text of settings.json as a streaming reader does: the first fault stops the reading,
// and every error names the place where it stopped, so the operator can find it in the file.
#pragma once

#include <string>

#include "lib/result.h"
#include "settings/app_settings.h"

namespace kestrel {

// The record in `text` (not yet normalized). Errors: the reading message followed by
// " at line {} column {}" (columns count characters); a byte-order mark is a syntax error.
Result<AppSettings> read_settings_file_text(const std::string& text);

}  // namespace kestrel
