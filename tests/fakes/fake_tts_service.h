// A local stand-in for the bidirectional speech-synthesis service: TLS WebSocket on 127.0.0.1 with
// a certificate from a test authority and its own frame code (independent of the product's), so a
// mistake in one is not mirrored in the other. Each connection follows a script; the service
// records the upgrade headers and every client frame, and notes every violation of the protocol.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_reply.h"
#include "fakes/test_certificate_authority.h"

namespace kestrel::testing {

struct FakeTtsClientFrame;
struct UpgradedStream;
// Answers the client frames of one connection as they arrive; what it returns is sent at once,
// in order.
using FakeTtsResponder = std::function<std::vector<FakeReply>(const FakeTtsClientFrame&)>;

struct FakeTtsStep {
  // answer: from here on, every client frame goes to the service's responder for the connection.
  // reject: as the first step, answers the upgrade with HTTP status `count` and reason `bytes`.
  enum class Kind {
    hang_before_tls,
    reject,
    wait_frames,
    send,
    send_text,
    pause,
    hang,
    close,
    answer
  };
  Kind kind;
  std::string bytes;
  int count = 0;  // frames to wait for, milliseconds to pause, or the refusal's HTTP status
};
using FakeTtsScript = std::vector<FakeTtsStep>;

namespace fake_tts {
// Server frames, built by hand.
std::string audio(const std::string& pcm, std::uint32_t event = 352);
std::string full(std::uint32_t event, const std::string& json);
std::string error(std::uint32_t code, const std::string& payload);
// `count` samples of 16-bit PCM whose value is `tag`, so a test can tell utterances apart.
std::string pcm(std::int16_t tag, int samples);

FakeTtsStep wait_frames(int count);
FakeTtsStep send(std::string bytes);
FakeTtsStep send_text(std::string text);
FakeTtsStep pause(int ms);
FakeTtsStep hang();
// As the first step: accepts the TCP connection and never answers the TLS handshake.
FakeTtsStep hang_before_tls();
// As the first step: refuses the upgrade with this status and reason phrase (any bytes).
FakeTtsStep reject(int http_status, std::string reason);
FakeTtsStep close();
FakeTtsStep answer();

// Waits for the four opening frames, sends acknowledgements, `chunks` audio frames of `tag`
// and SessionFinished, then waits for FinishConnection.
FakeTtsScript speak(std::int16_t tag, int chunks = 3, int samples = 2400);
}  // namespace fake_tts

struct FakeTtsClientFrame {
  std::uint32_t event = 0;
  std::string session_id;
  std::string payload;
};

struct FakeTtsConnection {
  std::string target;
  std::map<std::string, std::string> headers;
  std::vector<FakeTtsClientFrame> frames;
  bool ended = false;
};

class FakeTtsService {
 public:
  explicit FakeTtsService(const TestCertificateAuthority& authority);
  ~FakeTtsService();
  FakeTtsService(const FakeTtsService&) = delete;
  FakeTtsService& operator=(const FakeTtsService&) = delete;

  std::uint16_t port() const { return port_; }

  // Scripts for the next connections, in order; later connections get `speak(1)`.
  void set_scripts(std::vector<FakeTtsScript> scripts);
  // The script of connections that set_scripts() does not cover.
  void set_default_script(FakeTtsScript script);
  // Called once per connection that reaches an answer step, with the connection's index.
  void set_responder(std::function<FakeTtsResponder(std::size_t connection)> make_responder);

  // Serves a connection another listener accepted and whose upgrade request it read, as if it had
  // come to this service's own port.
  void adopt(std::unique_ptr<UpgradedStream> upgrade);
  // Cuts every open connection (no TLS or WebSocket goodbye); answers how many.
  std::size_t drop_connections();

  std::vector<FakeTtsConnection> connections() const;
  std::vector<std::string> violations() const;
  bool wait_until(const std::function<bool(const std::vector<FakeTtsConnection>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace kestrel::testing
