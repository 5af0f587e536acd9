// The page's device list command.
#pragma once

#include "lib/command.h"

namespace kestrel {

// Main-thread body of `list_devices_placeholder`: logs its entry, answers the catalogue as a JSON
// array of device records.
CommandResult list_devices_placeholder(CommandContext& context, const CommandArgs& args);

}  // namespace kestrel
