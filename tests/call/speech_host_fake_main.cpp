// The fake speech host (see speech_host_fake.h) as a process: it makes a test certificate
// authority, writes its certificate to the file named by --ca-file, prints {"listening": ...}
// once and the host's event lines as they happen, and answers the commands on standard input.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "call/speech_host_fake.h"

namespace {

std::mutex output_mutex;

void print_line(const nlohmann::json& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line.dump() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrel::testing;
  std::string ca_file;
  SpeechHostFake::Options options;
  options.print = print_line;
  bool usable = argc % 2 == 1;
  for (int i = 1; usable && i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--ca-file") {
      ca_file = argv[i + 1];
    } else if (option == "--audio-dir") {
      options.audio_dir = argv[i + 1];
    } else {
      usable = false;
    }
  }
  if (!usable || ca_file.empty()) {
    std::cerr << "usage: " << argv[0] << " --ca-file PATH [--audio-dir DIR]\n";
    return 2;
  }
  // The test ends this process by its id; a SIGPIPE on a closed stdout must not beat it to it.
  std::signal(SIGPIPE, SIG_IGN);
  TestCertificateAuthority authority("kestrel call test authority");
  authority.write_certificate_file(ca_file);
  SpeechHostFake fake(authority, options);

  print_line({{"listening", {{"port", fake.port()}, {"caFile", ca_file}}}});
  for (std::string command; std::getline(std::cin, command);) {
    if (command == "report") {
      print_line({{"report", fake.report()}});
    } else if (command == "cut-recognition" || command.rfind("cut-recognition ", 0) == 0) {
      const std::string language = command.size() > 16 ? command.substr(16) : std::string();
      print_line({{"cut", fake.cut_recognition(language)}});
    } else if (command == "drop") {
      print_line({{"dropped", fake.drop()}});
    } else if (command == "restart-numbering") {
      fake.restart_numbering();
      print_line({{"restarted", true}});
    } else if (command == "quit") {
      break;
    } else if (!command.empty()) {
      print_line({{"error", "unknown command: " + command}});
    }
  }
  // Open connections end with the process: the services are not torn down one by one.
  std::cout.flush();
  std::_Exit(0);
}
