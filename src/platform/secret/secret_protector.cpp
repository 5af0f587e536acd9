/*
 * Encrypts one text under a 256-bit key into a prefixed base64 string, and reverses that. Both
 * directions take a copy of the key from key(), which looks it up under a lock and then serves the
 * cached one, and both wipe their copy after use. protect() hands the text to seal(). unprotect()
 * strips the prefix, decodes the rest and hands it to open_sealed(), where a failed check gives an
 * empty optional instead of an error.
 */
#include "platform/secret/secret_protector.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "lib/utf8.h"
#include "platform/secret/base64.h"
#include "platform/secret/user_key.h"

namespace kestrel::platform {

namespace {

constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
// The cipher counts in int.
constexpr std::size_t kLargestText = 1u << 30;

// The version is bound into the tag, so a text cannot be passed off under a later format.
constexpr std::string_view kAssociatedData = "k2p1";

// Owns one cipher context for a scope, so early returns and failed steps free it too. The
// allocation may leave ctx null: both users test that first, and freeing null does nothing.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

Result<std::vector<std::uint8_t>> seal(const ProtectionKey& key, std::string_view plain) {
  if (plain.size() > kLargestText) return fail("the text is too long to protect");
  // GCM adds no padding, so a 5-byte text takes 12 + 5 + 16 = 33 bytes.
  std::vector<std::uint8_t> out(kNonceSize + plain.size() + kTagSize);
  // A fresh nonce for each text: using one twice under the same key would break both the secrecy
  // and the tag.
  if (RAND_bytes(out.data(), kNonceSize) != 1) {
    return fail("the system's random source gave no nonce");
  }
  CipherContext c;
  int len = 0;
  // The order is fixed: associated data before the text, and the tag can be read only after the
  // final step. The first failure skips the rest.
  bool ok = c.ctx &&
            EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), out.data()) == 1 &&
            EVP_EncryptUpdate(c.ctx, nullptr, &len, bytes_of(kAssociatedData),
                              static_cast<int>(kAssociatedData.size())) == 1 &&
            EVP_EncryptUpdate(c.ctx, out.data() + kNonceSize, &len, bytes_of(plain),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.ctx, out.data() + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize,
                                out.data() + kNonceSize + plain.size()) == 1;
  if (!ok) return fail("the cipher refused the text");
  return out;
}

std::optional<std::string> open_sealed(const ProtectionKey& key,
                                       const std::vector<std::uint8_t>& sealed) {
  // Below 28 bytes there is no room for nonce and tag, and the subtraction that follows would wrap
  // round. Exactly 28 is a sealed empty text.
  if (sealed.size() < kNonceSize + kTagSize) return std::nullopt;
  std::size_t cipher_size = sealed.size() - kNonceSize - kTagSize;
  if (cipher_size > kLargestText) return std::nullopt;
  std::string plain(cipher_size, '\0');
  auto* plain_bytes = reinterpret_cast<unsigned char*>(plain.data());
  std::vector<std::uint8_t> tag(sealed.end() - kTagSize, sealed.end());
  CipherContext c;
  int len = 0;
  int tail = 0;
  // The tag is compared in the final step, so what stands in plain before that is unverified and
  // is wiped on failure.
  bool ok = c.ctx &&
            EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes_of(kAssociatedData),
                              static_cast<int>(kAssociatedData.size())) == 1 &&
            EVP_DecryptUpdate(c.ctx, plain_bytes, &len, sealed.data() + kNonceSize,
                              static_cast<int>(cipher_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, plain_bytes + len, &tail) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace

SecretProtector::SecretProtector(std::filesystem::path app_data_dir,
                                 std::shared_ptr<KeyVault> vault)
    : app_data_dir_(std::move(app_data_dir)), vault_(std::move(vault)) {}

SecretProtector::~SecretProtector() {
  if (key_) OPENSSL_cleanse(key_->data(), key_->size());
}

Result<ProtectionKey> SecretProtector::key() {
  // Held during the look-up as well, so callers arriving together share one look-up and one key.
  std::lock_guard lock(mutex_);
  if (!key_) {
    auto loaded = load_user_key(app_data_dir_, vault_.get());
    if (!loaded) return loaded;
    key_ = *loaded;
  }
  return *key_;
}

Result<std::string> SecretProtector::protect(const std::string& text) {
  auto k = key();
  if (!k) return std::move(k).take_error();
  auto sealed = seal(*k, text);
  OPENSSL_cleanse(k->data(), k->size());
  if (!sealed) return std::move(sealed).take_error();
  return std::string(kProtectedTextPrefix) + base64_encode(sealed->data(), sealed->size());
}

Result<std::optional<std::string>> SecretProtector::unprotect(const std::string& protected_text) {
  auto k = key();
  if (!k) return std::move(k).take_error();
  std::string_view text = protected_text;
  std::optional<std::string> plain;
  if (text.starts_with(kProtectedTextPrefix)) {
    if (auto sealed = base64_decode(text.substr(kProtectedTextPrefix.size()))) {
      plain = open_sealed(*k, *sealed);
    }
  }
  OPENSSL_cleanse(k->data(), k->size());
  // Only texts this code sealed pass the tag, and those were valid UTF-8; the check keeps a broken
  // answer from ever reaching the page's JSON.
  if (plain && !utf8::is_valid(*plain)) plain.reset();
  return plain;
}

}  // namespace kestrel::platform
