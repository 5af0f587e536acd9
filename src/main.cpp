// The program's entry.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lib/run.h"

int main(int argc, char** argv) {
  kestrel::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }
  int code = kestrel::run(options);
  // Capture threads, playback workers and sessions may still be running: end the process without
  // running destructors that they could still depend on.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
