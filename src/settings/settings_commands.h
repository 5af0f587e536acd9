// load_settings and save_settings.
#pragma once

#include "lib/command.h"

namespace kestrel {

CommandResult load_settings(CommandContext& context, const CommandArgs& args);
CommandResult save_settings(CommandContext& context, const CommandArgs& args);

}  // namespace kestrel
