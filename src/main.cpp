// The program's entry.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lib/process_signals.h"
#include "lib/run.h"
#include "logging/console.h"

int main(int argc, char** argv) {
  kestrel::prepare_process_signals();
  kestrel::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }
  int code = kestrel::run(options);
  // Capture threads, playback workers and sessions may still be running: end the process without
  // running destructors that they could still depend on. The last console lines get a moment, but
  // a console that takes nothing never holds up the exit.
  (void)kestrel::wait_console_written(std::chrono::milliseconds(500));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
