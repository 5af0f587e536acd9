/*
 * Settles which protection key is used: the key file first, then the keyring, then a newly made
 * key. Each state the keyring can answer leads either to a key, to an error or to the key file. A
 * new key is returned only after the keyring or the file has taken it, since texts sealed under a
 * lost key could not be read again.
 */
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

namespace {

Result<ProtectionKey> keep_new_key_in_keyring(KeyVault& vault) {
  auto fresh = generate_protection_key();
  if (!fresh) return fresh;
  if (auto stored = vault.store(*fresh); !stored) {
    log_info_line("[secret] the keyring did not keep a new protection key (" + stored.error() +
                  ")");
    return fail("the keyring did not keep a new protection key: " + stored.error());
  }
  // Read back what the keyring holds, so that two starts racing here agree on one key.
  auto again = vault.fetch();
  // If the second read fails, the fresh key still stands, as the keyring has just accepted it.
  return again.state == KeyVault::State::found ? again.key : *fresh;
}

}  // namespace

Result<ProtectionKey> load_user_key(const std::filesystem::path& app_data_dir, KeyVault* vault) {
  auto from_file = read_key_file(app_data_dir);
  // An unreadable file is an error, while a missing key is an empty optional and moves on to the
  // keyring.
  if (!from_file) return std::move(from_file).take_error();
  if (*from_file) return **from_file;

  if (vault) {
    auto lookup = vault->fetch();
    switch (lookup.state) {
      case KeyVault::State::found:
        return lookup.key;
      case KeyVault::State::absent:
        return keep_new_key_in_keyring(*vault);
      case KeyVault::State::failed:
        log_info_line("[secret] the keyring could not be read (" + lookup.detail +
                      "); no protection key is kept, the next call asks it again");
        return fail(lookup.detail);
      case KeyVault::State::unused:
      case KeyVault::State::no_service:
        log_info_line("[secret] no keyring can hold the protection key (" + lookup.detail +
                      "); keeping it in " + key_file_path(app_data_dir).string());
        break;
    }
  }

  auto fresh = generate_protection_key();
  if (!fresh) return fresh;
  return create_key_file(app_data_dir, *fresh);
}

}  // namespace kestrel::platform
