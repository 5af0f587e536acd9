/*
 * Checks the sealed text format and how the protector tells a bad text from a missing key. A
 * sealed text is a prefix followed by base64 of a 12-byte nonce, the ciphertext and a tag. Reading
 * back has three results: the text, an ok result holding nothing when the text cannot be unsealed,
 * and an error when the key fails. The protectors here get no keyring, so each temporary folder
 * supplies its own key file. The base64 codec is tested last, because its strictness decides which
 * payloads get as far as decryption.
 */
#include "platform/secret/secret_protector.h"

#include <gtest/gtest.h>

#include "platform/secret/base64.h"
#include "secret/temp_folder.h"

namespace kestrel::platform {
namespace {

using kestrel::testing::TempFolder;

// Uses EXPECT because the ASSERT macros return without a value, which a function returning a
// string cannot do. After a failure the caller goes on with an empty text.
std::string protect_ok(SecretProtector& protector, const std::string& text) {
  auto sealed = protector.protect(text);
  EXPECT_TRUE(sealed.ok()) << (sealed.ok() ? "" : sealed.error());
  return sealed.ok() ? *sealed : std::string();
}

// Flips one bit of the decoded payload at `offset` (negative counts from the end).
std::string with_flipped_byte(const std::string& protected_text, long offset) {
  auto payload = base64_decode(protected_text.substr(kProtectedTextPrefix.size()));
  EXPECT_TRUE(payload.has_value());
  // The offset must lie within the payload: 0 is the first nonce byte, -1 gives size - 1, the last
  // byte of the tag.
  std::size_t at = offset >= 0 ? static_cast<std::size_t>(offset)
                               : payload->size() - static_cast<std::size_t>(-offset);
  (*payload)[at] ^= 0x01;
  // Encoding again keeps the base64 well formed, so a refusal comes from the decryption and not
  // from the decoder.
  return std::string(kProtectedTextPrefix) + base64_encode(payload->data(), payload->size());
}

TEST(SecretProtector, RoundTripsTexts) {
  TempFolder folder;
  SecretProtector protector(folder.app_data(), nullptr);
  const std::string cases[] = {
      "sk-live-0123456789abcdef",   "豆包 API Key：密钥🔑",  "",
      " spaces and\nline breaks\t", std::string(5000, 'x'),
  };
  for (const auto& text : cases) {
    std::string sealed = protect_ok(protector, text);
    EXPECT_TRUE(sealed.starts_with(kProtectedTextPrefix)) << sealed;
    // An empty string is found at position 0 of any text, so the check below would fail for it.
    if (!text.empty()) {
      EXPECT_EQ(sealed.find(text), std::string::npos);
    }
    auto plain = protector.unprotect(sealed);
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(*plain, std::optional<std::string>(text));
  }
}

TEST(SecretProtector, UsesAFreshNonceForEveryText) {
  TempFolder folder;
  SecretProtector protector(folder.app_data(), nullptr);
  std::string first = protect_ok(protector, "same key");
  std::string second = protect_ok(protector, "same key");
  EXPECT_NE(first, second);
  auto a = base64_decode(first.substr(kProtectedTextPrefix.size()));
  auto b = base64_decode(second.substr(kProtectedTextPrefix.size()));
  ASSERT_TRUE(a && b);
  // Comparing the first 12 bytes pins the difference on the nonce itself, not just on some part of
  // the sealed text.
  EXPECT_NE(std::vector<std::uint8_t>(a->begin(), a->begin() + 12),
            std::vector<std::uint8_t>(b->begin(), b->begin() + 12));
}

TEST(SecretProtector, TextsThatCannotBeUnprotectedReadAsNothing) {
  TempFolder folder;
  SecretProtector protector(folder.app_data(), nullptr);
  std::string sealed = protect_ok(protector, "sk-live-0123456789abcdef");
  // A valid payload, so that in the cases with a wrong or absent prefix the prefix is the sole
  // reason for refusal.
  std::string payload = sealed.substr(kProtectedTextPrefix.size());

  struct Case {
    const char* name;
    std::string text;
  };
  // Offset 12 is the first ciphertext byte, right after the nonce. Cutting four characters removes
  // one whole base64 group, so the rest still decodes but its tag is cut short. `AAAAAAAA` gives 6
  // bytes, fewer than a nonce. The garbage case states its length of 9 because it starts with a
  // NUL, which would otherwise end the string at once.
  const Case cases[] = {
      {"nonce changed", with_flipped_byte(sealed, 0)},
      {"ciphertext changed", with_flipped_byte(sealed, 12)},
      {"tag changed", with_flipped_byte(sealed, -1)},
      {"truncated by one block", sealed.substr(0, sealed.size() - 4)},
      {"shorter than nonce and tag", std::string(kProtectedTextPrefix) + "AAAAAAAA"},
      {"prefix only", std::string(kProtectedTextPrefix)},
      {"later version", "k2p2:" + payload},
      {"upper-case prefix", "K2P1:" + payload},
      {"no prefix", payload},
      {"plain legacy key", "sk-live-0123456789abcdef"},
      {"not base64", std::string(kProtectedTextPrefix) + "@@@@" + payload},
      {"base64 with a line break",
       std::string(kProtectedTextPrefix) + payload.substr(0, 8) + "\n" + payload.substr(8)},
      {"empty", ""},
      {"garbage bytes", std::string("\x00\xff\xfe k2p1:", 9)},
  };
  for (const auto& c : cases) {
    auto plain = protector.unprotect(c.text);
    ASSERT_TRUE(plain.ok()) << c.name << ": " << plain.error();
    EXPECT_EQ(*plain, std::nullopt) << c.name;
  }
}

TEST(SecretProtector, TextFromAnotherKeyReadsAsNothing) {
  TempFolder mine, theirs;
  SecretProtector my_protector(mine.app_data(), nullptr);
  SecretProtector their_protector(theirs.app_data(), nullptr);
  std::string sealed = protect_ok(their_protector, "their key");
  auto plain = my_protector.unprotect(sealed);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(*plain, std::nullopt);
}

TEST(Base64, RefusesNonCanonicalForms) {
  const std::uint8_t bytes[] = {0xde, 0xad, 0xbe, 0xef, 0x00};
  // Lengths 0 to 5 cover each remainder modulo 3, and so the forms with no, one and two padding
  // characters.
  for (std::size_t n = 0; n <= sizeof bytes; ++n) {
    std::string encoded = base64_encode(bytes, n);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(*decoded, std::vector<std::uint8_t>(bytes, bytes + n)) << encoded;
  }
  // These are spoilt forms of `3q2+7w==`, the encoding of the first four bytes, and of its first
  // group. In `3q2+7x==` the x sets a bit that belongs to no byte: w is 110000, x is 110001, and
  // just the top two bits count. The last entry uses the URL-safe alphabet.
  const char* refused[] = {
      "3q2", "3q2+7w=", "3q=+", "=q2+", "3q2+7x==", "3q2+7w=A", "3q2 7w==", "A===", "3q-_"};
  for (const char* text : refused) EXPECT_FALSE(base64_decode(text)) << text;
}

}  // namespace
}  // namespace kestrel::platform
