// A local stand-in for the speech-translation service: TLS WebSocket on 127.0.0.1 with a
// certificate from a test authority. It decodes every request with the classes generated from the
// same .proto as the client, records headers and messages, checks the protocol's invariants
// itself, and plays one script per connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/ast/ast2.pb.h"
#include "fakes/test_certificate_authority.h"

namespace kestrel::testing {

struct UpgradedStream;

// Answers the requests of one connection: called on the service's thread with every request of
// the connection, in order; what it returns is sent at once, in order.
using FakeResponder = std::function<std::vector<ast2::TranslateResponse>(const ast2::Ast2Request&)>;

struct FakeStep {
  enum class Kind {
    reject,               // answer the upgrade with an HTTP status
    hang_before_tls,      // accept TCP, never answer the TLS handshake
    hang_before_upgrade,  // finish TLS, never answer the upgrade
    expect_start,         // wait for the first request (StartSession)
    send,                 // one TranslateResponse
    send_raw,             // bytes as one binary message
    send_text,            // one text message
    send_ping,
    close,        // a WebSocket close frame
    drop,         // close the TCP connection without TLS or WebSocket goodbyes
    reset,        // reset the TCP connection
    stall,        // stop reading and sending; the client's writes back up
    deaf_after,   // (anywhere in the script) stop reading after `count` requests, socket kept
                  // open: a close frame from the client goes unanswered
    wait_audio,   // until `count` audio requests arrived on this connection
    wait_finish,  // until a FinishSession arrived
    pause,
    demo,         // answer every tenth audio request with subtitles and a spoken sentence
    answer_with,  // from here on, answer every request with a responder of the connection
  };
  explicit FakeStep(Kind k) : kind(k) {}
  Kind kind;
  int http_status = 0;
  ast2::TranslateResponse response;
  std::string bytes;
  std::size_t count = 0;
  std::chrono::milliseconds duration{0};
  std::function<FakeResponder(std::size_t connection)> make_responder;
};

using FakeScript = std::vector<FakeStep>;

namespace fake {
// `reason`, when given, replaces the status's usual reason phrase (any bytes).
FakeStep reject(int http_status, std::string reason = {});
FakeStep hang_before_tls();
FakeStep hang_before_upgrade();
FakeStep expect_start();
FakeStep event(int code);  // a response with only this event code
FakeStep started();
FakeStep finished();
FakeStep failed(int status_code, std::string message, std::string text = {});
FakeStep subtitle(int code, std::string text, int start_time = 0, int end_time = 0);
FakeStep sentence_start();
FakeStep sentence_end();
FakeStep speech(std::string pcm);
FakeStep raw(std::string bytes);
FakeStep text(std::string text);
FakeStep ping();
FakeStep close();
FakeStep drop();
FakeStep reset();
FakeStep stall();
FakeStep deaf_after(std::size_t count);
FakeStep wait_audio(std::size_t count);
FakeStep wait_finish();
FakeStep pause(std::chrono::milliseconds duration);
FakeStep demo();
// `make_responder` is called once per connection, with the connection's index; its responder
// sees the connection's requests from the first (StartSession) on.
FakeStep answer_with(std::function<FakeResponder(std::size_t connection)> make_responder);

// The usual opening: StartSession received, SessionStarted sent.
FakeScript ready();
// `seconds` of a 440 Hz tone at 24 kHz, mono, 32-bit float.
std::string tone_f32(double seconds, float amplitude = 0.25f);
}  // namespace fake

struct FakeRequest {
  ast2::Ast2Request request;
  std::chrono::steady_clock::time_point received_at;
};

struct FakeConnection {
  std::string server_name;  // the TLS SNI the client sent, empty without one
  std::string target;
  std::map<std::string, std::string> headers;  // as received
  bool upgraded = false;
  bool started_sent = false;
  std::vector<FakeRequest> requests;
  struct Sent {
    int event;
    std::chrono::steady_clock::time_point at;  // just before the write
  };
  std::vector<Sent> sent;
  bool ended = false;
  std::string end_reason;
  std::chrono::steady_clock::time_point ended_at;

  std::size_t count_events(int code) const;
};

class FakeAstService {
 public:
  // Listens on 127.0.0.1 with a certificate for "localhost" and 127.0.0.1 from `authority`.
  explicit FakeAstService(const TestCertificateAuthority& authority);
  // The same with a certificate for other names.
  FakeAstService(const TestCertificateAuthority& authority,
                 const std::vector<std::string>& dns_names,
                 const std::vector<std::string>& ip_addresses);
  ~FakeAstService();
  FakeAstService(const FakeAstService&) = delete;
  FakeAstService& operator=(const FakeAstService&) = delete;

  std::uint16_t port() const { return port_; }
  // "wss://localhost:{port}{path}".
  std::string url(const std::string& path = "/api/v4/ast/v2/translate") const;

  // Connection i plays scripts[i]; later ones play the default (ready, then hold).
  void set_scripts(std::vector<FakeScript> scripts);
  void set_default_script(FakeScript script);

  std::size_t connection_count() const;
  FakeConnection connection(std::size_t index) const;
  std::vector<FakeConnection> connections() const;
  // Broken protocol invariants seen so far, one text each.
  std::vector<std::string> violations() const;

  // Waits until `done` holds over the connections; false on time-out.
  bool wait_until(const std::function<bool(const std::vector<FakeConnection>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_for_connections(std::size_t count,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Called on the service's thread for every audio request, as it arrives.
  void on_audio(std::function<void(const ast2::Ast2Request&)> callback);
  // Serves a connection another listener accepted and whose upgrade request it read, as if it had
  // come to this service's own port.
  void adopt(std::unique_ptr<UpgradedStream> upgrade);
  // Cuts every open connection as the drop step does (no TLS or WebSocket goodbye); answers how
  // many were open.
  std::size_t drop_connections();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace kestrel::testing
