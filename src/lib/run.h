// The program's run function: assembles the shell and hands the main thread to its event loop.
#pragma once

namespace kestrel {

struct RunOptions {
  bool automation = false;  // --automation: let WebDriver drive the main window
};

// Does not return while the event loop runs; returns the process exit code afterwards.
int run(const RunOptions& options);

}  // namespace kestrel
