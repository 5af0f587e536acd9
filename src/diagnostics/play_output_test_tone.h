// The output check: plays the 440 Hz test tone on the chosen output device.
#pragma once

#include "lib/command.h"

namespace kestrel {

// Main-thread body of `play_output_test_tone` (`playbackDeviceId`, `route`). Blocks for about the
// tone's length; answers null.
CommandResult play_output_test_tone(CommandContext& context, const CommandArgs& args);

}  // namespace kestrel
