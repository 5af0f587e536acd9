// protect_secret and unprotect_secret: the page keeps its service keys only in protected form.
#pragma once

#include <memory>

#include "lib/command.h"
#include "platform/secret/protection_key.h"

namespace kestrel {

CommandResult protect_secret(CommandContext& context, const CommandArgs& args);
CommandResult unprotect_secret(CommandContext& context, const CommandArgs& args);

// Where later calls look for the protection key besides the key file: the desktop keyring unless
// replaced here. Tests pass null so that only the key file is used.
void set_secret_key_vault(std::shared_ptr<platform::KeyVault> vault);

}  // namespace kestrel
