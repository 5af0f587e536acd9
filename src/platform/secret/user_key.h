// Finding the user's protection key, or making one on first use.
#pragma once

#include <filesystem>

#include "lib/result.h"
#include "platform/secret/protection_key.h"

namespace kestrel::platform {

// A key file that already exists wins: it was made because the keyring could not be used, and the
// texts protected since then depend on it. Otherwise the keyring is asked (`vault` may be null);
// only when it cannot be used is a new key file made.
Result<ProtectionKey> load_user_key(const std::filesystem::path& app_data_dir, KeyVault* vault);

}  // namespace kestrel::platform
