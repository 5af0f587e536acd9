// Runs the fake speech-translation service for manual runs of the program: it makes a test
// certificate authority, writes its certificate where the program can be told to trust it, and
// answers every tenth audio chunk with subtitles and a short spoken sentence until stopped.
#include <csignal>
#include <filesystem>
#include <iostream>
#include <thread>

#include "fakes/fake_ast_service.h"

namespace {
volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }
}  // namespace

int main(int argc, char** argv) {
  using namespace kestrel::testing;
  const std::filesystem::path ca_file =
      argc > 1 ? std::filesystem::path(argv[1])
               : std::filesystem::temp_directory_path() / "kestrel-fake-ast-ca.pem";
  TestCertificateAuthority authority;
  authority.write_certificate_file(ca_file);
  FakeAstService service(authority);
  FakeScript demo = fake::ready();
  demo.push_back(fake::demo());
  service.set_default_script(demo);

  std::cout << "fake speech-translation service on " << service.url() << "\n"
            << "run the program with:\n"
            << "  SSL_CERT_FILE=" << ca_file.string()
            << " KESTREL2_SPEECH_HOST=localhost:" << service.port() << "\n"
            << "stop with Ctrl-C\n"
            << std::flush;
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::size_t reported = 0;
  while (!stop_requested) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto connections = service.connections();
    for (; reported < connections.size(); ++reported) {
      std::cout << "connection " << reported << " to " << connections[reported].target << "\n";
    }
    for (const auto& v : service.violations()) std::cout << "violation: " << v << "\n";
  }
  return 0;
}
