// The protection key in the desktop keyring (the Secret Service over D-Bus).
#pragma once

#include <chrono>
#include <memory>

#include "platform/secret/protection_key.h"

namespace kestrel::platform {

// The keyring's own answers, each call blocking until the keyring answers. The service counts as
// absent only when nothing can reach it: no session bus, or a bus on which no one owns the
// service's name and no one would start it on demand.
std::shared_ptr<KeyVault> secret_service_keyring();

// The keyring as the program uses it: every call gives up after `deadline` (see
// keyring_with_deadline), so a prompt or a slow start cannot hold up a command for longer.
std::shared_ptr<KeyVault> secret_service_vault(
    std::chrono::milliseconds deadline = std::chrono::milliseconds(3000));

}  // namespace kestrel::platform
