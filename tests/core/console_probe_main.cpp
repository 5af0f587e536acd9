// A stand-in for the program that uses its real console path, its start-up choices and its
// command table, driven one instruction a line on standard input, answering on descriptor 3:
//   lines N        N plain tagged lines, alternately through log_info_line and log_error_line
//   invoke NAME    the command NAME with no arguments, answered "ok PAYLOAD" or "error PAYLOAD"
//   settle MS      waits at most MS ms for the console, answered "settled 1" or "settled 0"
//   stdio TEXT     TEXT written straight to standard error through stdio, as the window
//                  libraries write their own warnings, answered "stdio done"
// The first argument is the application data folder.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "lib/command_table.h"
#include "lib/dispatcher.h"
#include "lib/process_signals.h"
#include "lib/setup_app.h"
#include "logging/console.h"
#include "logging/session_log.h"
#include "support/fake_app.h"

namespace {

void answer(const std::string& text) {
  std::string line = text + "\n";
  (void)!::write(3, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
  kestrel::prepare_process_signals();
  if (argc < 2) return 2;
  kestrel::testing::FakeApp app{std::filesystem::path(argv[1])};
  auto* log = new kestrel::LogState();
  kestrel::setup_app(app, *log);
  kestrel::Dispatcher dispatcher(kestrel::command_table(), app, *log);

  std::string instruction;
  while (std::getline(std::cin, instruction)) {
    auto blank = instruction.find(' ');
    std::string verb = instruction.substr(0, blank);
    std::string operand = blank == std::string::npos ? "" : instruction.substr(blank + 1);
    if (verb == "lines") {
      int count = std::atoi(operand.c_str());
      for (int n = 0; n < count; ++n) {
        std::string line = fmt::format("[probe] n={} {}", n, std::string(80, 'x'));
        if (n % 2) kestrel::log_error_line(line);
        else kestrel::log_info_line(line);
      }
      answer(fmt::format("lines {} done", count));
    } else if (verb == "invoke") {
      bool known = dispatcher.invoke(operand, kestrel::Json::object(), {}, [](bool ok, std::string payload) {
        answer(fmt::format("{} {}", ok ? "ok" : "error", payload));
      });
      if (!known) answer("error unknown");
    } else if (verb == "stdio") {
      std::fprintf(stderr, "%s\n", operand.c_str());
      std::fflush(stderr);
      answer("stdio done");
    } else if (verb == "settle") {
      bool settled = kestrel::wait_console_written(std::chrono::milliseconds(std::atoi(operand.c_str())));
      answer(fmt::format("settled {}", settled ? 1 : 0));
    }
  }
  (void)kestrel::wait_console_written(std::chrono::seconds(2));
  std::_Exit(0);
}
