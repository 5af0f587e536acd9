// The per-user key that protects secrets at rest, and the places that may hold it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "lib/result.h"

namespace kestrel::platform {

inline constexpr std::size_t kProtectionKeySize = 32;
using ProtectionKey = std::array<std::uint8_t, kProtectionKeySize>;

// A fresh key from the system's random source.
Result<ProtectionKey> generate_protection_key();

// A desktop keyring that may hold the key. Its answers distinguish "no key yet" from "cannot
// ask", because only the first may lead to a new key being kept there.
class KeyVault {
 public:
  enum class State { found, absent, unavailable };
  struct Lookup {
    State state = State::unavailable;
    ProtectionKey key{};
    std::string detail;  // why the vault is unavailable
  };

  virtual ~KeyVault() = default;
  virtual Lookup fetch() = 0;
  virtual Status store(const ProtectionKey& key) = 0;
};

}  // namespace kestrel::platform
