// protect_secret and unprotect_secret: the page keeps its service keys only in protected form.
// The first call of a run may wait on the desktop keyring (an unlock prompt, a service still
// starting), so both run as tasks whose keyring and file work is on a blocking thread: the window
// keeps answering meanwhile.
#pragma once

#include <memory>

#include "lib/command.h"
#include "platform/secret/protection_key.h"

namespace kestrel {

boost::asio::awaitable<CommandResult> protect_secret(CommandContext context, CommandArgs args);
boost::asio::awaitable<CommandResult> unprotect_secret(CommandContext context, CommandArgs args);

// Where later calls look for the protection key besides the key file: the desktop keyring unless
// replaced here. Tests pass null so that only the key file is used.
void set_secret_key_vault(std::shared_ptr<platform::KeyVault> vault);

}  // namespace kestrel
