// The fixed table of commands that the page may call.
#pragma once

#include <span>

#include "lib/command.h"

namespace kestrel {

std::span<const CommandRow> command_table();

}  // namespace kestrel
