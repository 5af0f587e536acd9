// The protection key in the desktop keyring (the Secret Service over D-Bus).
#pragma once

#include <chrono>
#include <memory>

#include "platform/secret/protection_key.h"

namespace kestrel::platform {

// Every keyring call gives up after `deadline`: a session without a keyring, or with one that waits
// on an unlock prompt, must not hold up start-up. A call that ran out answers "unavailable".
std::shared_ptr<KeyVault> secret_service_vault(
    std::chrono::milliseconds deadline = std::chrono::milliseconds(3000));

}  // namespace kestrel::platform
