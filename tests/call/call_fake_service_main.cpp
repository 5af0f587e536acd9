// The fake speech-translation service as a process that a call test drives: it makes a test
// certificate authority, writes its certificate to the file the test names, listens on 127.0.0.1
// with an ephemeral port, and answers the utterances it hears (with --closing-words, also every
// FinishSession, with one more sentence before SessionFinished). It talks to the test in JSON
// lines: it prints {"listening": ...} once, {"answer": ...} per answered utterance, and replies
// to the commands it reads on standard input:
//   drop    cut every open connection (no TLS or WebSocket goodbye) -> {"dropped": n}
//   report  the connections and protocol violations so far         -> {"report": ...}
//   quit    (or end of input) stop
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "call/translation_report.h"
#include "call/utterance_responder.h"
#include "fakes/fake_ast_service.h"

namespace {

using Json = nlohmann::json;
using namespace kestrel::testing;
using Clock = std::chrono::steady_clock;

std::mutex output_mutex;

void print_line(const Json& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line.dump() << std::endl;
}

Json report_json(const FakeAstService& service, Clock::time_point origin) {
  return {{"nowMs",
           std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - origin).count()},
          {"connections", translation_connections_json(service, origin)},
          {"violations", service.violations()}};
}

}  // namespace

int main(int argc, char** argv) {
  const bool closing_words = argc == 4 && std::string(argv[3]) == "--closing-words";
  if ((argc != 3 && !closing_words) || std::string(argv[1]) != "--ca-file") {
    std::cerr << "usage: " << argv[0] << " --ca-file PATH [--closing-words]\n";
    return 2;
  }
  // The test ends this process by its id; a SIGPIPE on a closed stdout must not beat it to it.
  std::signal(SIGPIPE, SIG_IGN);
  const Clock::time_point origin = Clock::now();
  TestCertificateAuthority authority("kestrel call test authority");
  authority.write_certificate_file(argv[2]);
  FakeAstService service(authority);

  auto book = std::make_shared<UtteranceBook>();
  FakeScript script = fake::ready();
  script.push_back(
      fake::answer_with([book, closing_words](std::size_t connection) -> FakeResponder {
        auto responder =
            std::make_shared<UtteranceResponder>(connection, book, [](const UtteranceAnswer& a) {
              print_line({{"answer", answer_json(a)}});
            });
        if (closing_words) responder->say_closing_words();
        return [responder](const kestrel::ast2::Ast2Request& r) { return (*responder)(r); };
      }));
  service.set_default_script(script);

  print_line({{"listening", {{"port", service.port()}, {"caFile", argv[2]}}}});
  for (std::string command; std::getline(std::cin, command);) {
    if (command == "drop") {
      print_line({{"dropped", service.drop_connections()}});
    } else if (command == "report") {
      print_line({{"report", report_json(service, origin)}});
    } else if (command == "quit") {
      break;
    } else if (!command.empty()) {
      print_line({{"error", "unknown command: " + command}});
    }
  }
  return 0;
}
