// Finding the user's protection key, or making one on first use.
#pragma once

#include <filesystem>

#include "lib/result.h"
#include "platform/secret/protection_key.h"

namespace kestrel::platform {

// A key file that already exists wins: it was made because no keyring could hold the key, and the
// texts protected since then depend on it. Otherwise the keyring is asked (`vault` may be null, as
// on a machine without one). A new key is made only where no key can exist yet: in the keyring
// when it holds none of ours, in a new key file when there is no keyring to hold one. A keyring
// that could not be read is an error, so that the next call or run asks it again.
Result<ProtectionKey> load_user_key(const std::filesystem::path& app_data_dir, KeyVault* vault);

}  // namespace kestrel::platform
