// A keyring behind an unlock prompt, or one whose service is still starting, may take any time to
// answer. Its calls run on a thread of their own and the caller waits at most `deadline`, then
// reads the call as failed. The call itself is left to finish: a look-up that answers late is not
// lost, the next look-up takes its key or waits on it again instead of raising another prompt.
// A store left to finish must not replace a key stored after it: stores reach the keyring one at
// a time, and each writes only into a keyring that still holds no key of ours (one found there
// counts as stored, the caller reads it back).
#pragma once

#include <chrono>
#include <memory>

#include "platform/secret/protection_key.h"

namespace kestrel::platform {

std::shared_ptr<KeyVault> keyring_with_deadline(std::shared_ptr<KeyVault> keyring,
                                                std::chrono::milliseconds deadline);

}  // namespace kestrel::platform
