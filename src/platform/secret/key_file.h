// The protection key kept in a file that only the user can read, for sessions without a usable
// desktop keyring.
#pragma once

#include <filesystem>
#include <optional>

#include "lib/result.h"
#include "platform/secret/protection_key.h"

namespace kestrel::platform {

// The folder (mode 0700) and file (mode 0600) below the application data directory.
std::filesystem::path key_folder(const std::filesystem::path& app_data_dir);
std::filesystem::path key_file_path(const std::filesystem::path& app_data_dir);

// The key in the file, or nothing when there is no file yet. A file of the wrong size is an error:
// replacing it would silently orphan every text it protected.
Result<std::optional<ProtectionKey>> read_key_file(const std::filesystem::path& app_data_dir);

// Creates the file with `key` unless another process got there first, and answers the key the
// file holds afterwards. A partly written file is never visible under the final name.
Result<ProtectionKey> create_key_file(const std::filesystem::path& app_data_dir,
                                      const ProtectionKey& key);

}  // namespace kestrel::platform
