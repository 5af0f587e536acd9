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

// A desktop keyring that may hold the key. Its answers tell apart the only two cases in which a
// key may be made here (no keyring of this user's to hold one, or a keyring without our key) from
// a keyring that could not be read: a key made then would replace the one the keyring holds, and
// every text protected under that key would be lost.
class KeyVault {
 public:
  enum class State {
    found,       // `key` is the keyring's key
    absent,      // the keyring is in use and holds no key of ours: a new one is kept there
    unused,      // the keyring service runs but this user has no keyring: the key file holds it
    no_service,  // no keyring can be reached in this session: the key file holds it
    failed,      // the keyring did not answer in time or answered with an error (`detail`)
  };
  struct Lookup {
    State state = State::failed;
    ProtectionKey key{};
    std::string detail;  // what the keyring answered, for the log and the error text
  };

  virtual ~KeyVault() = default;
  virtual Lookup fetch() = 0;
  virtual Status store(const ProtectionKey& key) = 0;
};

}  // namespace kestrel::platform
