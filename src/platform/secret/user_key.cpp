#include "platform/secret/user_key.h"

#include <openssl/rand.h>

#include "logging/session_log.h"
#include "platform/secret/key_file.h"

namespace kestrel::platform {

Result<ProtectionKey> generate_protection_key() {
  ProtectionKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return fail("the system's random source gave no protection key");
  }
  return key;
}

Result<ProtectionKey> load_user_key(const std::filesystem::path& app_data_dir, KeyVault* vault) {
  auto from_file = read_key_file(app_data_dir);
  if (!from_file) return std::move(from_file).take_error();
  if (*from_file) return **from_file;

  if (vault) {
    auto lookup = vault->fetch();
    if (lookup.state == KeyVault::State::found) return lookup.key;
    if (lookup.state == KeyVault::State::absent) {
      auto fresh = generate_protection_key();
      if (!fresh) return fresh;
      auto stored = vault->store(*fresh);
      if (stored) {
        // Read back what the keyring holds, so that two starts racing here agree on one key.
        auto again = vault->fetch();
        return again.state == KeyVault::State::found ? again.key : *fresh;
      }
      log_info_line("[secret] the keyring refused the protection key (" + stored.error() +
                    "); keeping it in " + key_file_path(app_data_dir).string());
    } else {
      log_info_line("[secret] the keyring is unavailable (" + lookup.detail +
                    "); keeping the protection key in " + key_file_path(app_data_dir).string());
    }
  }

  auto fresh = generate_protection_key();
  if (!fresh) return fresh;
  return create_key_file(app_data_dir, *fresh);
}

}  // namespace kestrel::platform
