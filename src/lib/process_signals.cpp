/*
 * Sets SIGPIPE to ignored for the whole process through std::signal.
 */
#include "lib/process_signals.h"

#include <csignal>

namespace kestrel {

void prepare_process_signals() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace kestrel
