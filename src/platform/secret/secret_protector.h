// Protecting one text for the current user: AES-256-GCM under the user's protection key, written as
// "k2p1:" + base64(nonce | ciphertext | tag).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/result.h"
#include "platform/secret/protection_key.h"

namespace kestrel::platform {

inline constexpr std::string_view kProtectedTextPrefix = "k2p1:";

class SecretProtector {
 public:
  // The key is looked up on first use (see load_user_key) and kept once found; a look-up that
  // fails keeps nothing, so the next call asks the keyring again.
  SecretProtector(std::filesystem::path app_data_dir, std::shared_ptr<KeyVault> vault);
  ~SecretProtector();
  SecretProtector(const SecretProtector&) = delete;
  SecretProtector& operator=(const SecretProtector&) = delete;

  Result<std::string> protect(const std::string& text);

  // The plain text, or nothing for a text that cannot be unprotected (damaged, another user's or
  // computer's key, not a protected text at all); callers read that as empty. Only a key that
  // cannot be had is an error: a caller that took it for "" would save the emptied secret over
  // the real one.
  Result<std::optional<std::string>> unprotect(const std::string& protected_text);

 private:
  Result<ProtectionKey> key();

  std::filesystem::path app_data_dir_;
  std::shared_ptr<KeyVault> vault_;
  std::mutex mutex_;
  std::optional<ProtectionKey> key_;
};

}  // namespace kestrel::platform
