// A local stand-in for the streaming recognition service: TLS WebSocket on 127.0.0.1 with a
// certificate from a test authority. It decodes the client's frames with its own reader (written
// apart from the client's encoder, so that the two cannot share a mistake), checks the header
// bytes, sizes and gzip of every frame, records headers and frames, and plays one script per
// connection.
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

struct FakeAsrFrame;
struct UpgradedStream;
// Answers the frames of one connection, from the full client request on, as they arrive; what it
// returns is sent at once, in order.
using FakeAsrResponder = std::function<std::vector<FakeReply>(const FakeAsrFrame&)>;

struct FakeAsrStep {
  enum class Kind {
    reject,               // answer the upgrade with an HTTP status
    hang_before_tls,      // accept TCP, never answer the TLS handshake
    hang_before_upgrade,  // finish TLS, never answer the upgrade
    expect_request,       // wait for the full client request
    wait_audio,           // until `count` audio frames arrived on this connection
    send_binary,          // `bytes` as one binary message
    send_text,            // `bytes` as one text message
    close,                // a WebSocket close frame with `close_code` and `bytes` as its reason
    drop,                 // close the TCP connection without TLS or WebSocket goodbyes
    stall,                // stop reading and answering: the client's writes back up
    ignore_close,         // from here on, never answer the client's close frame
    pause,
    answer_with,  // from here on, answer every frame with a responder of the connection
  };
  explicit FakeAsrStep(Kind k) : kind(k) {}
  Kind kind;
  int http_status = 0;
  std::string bytes;
  std::size_t count = 0;
  std::chrono::milliseconds duration{0};
  std::uint16_t close_code = 1000;
  std::function<FakeAsrResponder(std::size_t connection)> make_responder;
};

using FakeAsrScript = std::vector<FakeAsrStep>;

namespace fake_asr {
struct Utterance {
  std::string text;
  bool definite = false;
  long start_time = 0;
  long end_time = 0;
};
FakeAsrStep reject(int http_status);
FakeAsrStep hang_before_tls();
FakeAsrStep hang_before_upgrade();
FakeAsrStep expect_request();
FakeAsrStep wait_audio(std::size_t count);
// A full server response (message type 9, sequence number, gzip JSON) with this text and these
// utterances.
FakeAsrStep result(const std::string& text, const std::vector<Utterance>& utterances);
// The payload's JSON text framed as a full server response, gzip or plain.
FakeAsrStep response_json(const std::string& json, bool gzip = true);
// An error response (message type 15) with this code and message.
FakeAsrStep error_frame(std::uint32_t code, const std::string& message);
// A full server response whose gzip payload inflates to `inflated_bytes` bytes.
FakeAsrStep oversized_gzip(std::size_t inflated_bytes);
FakeAsrStep raw(std::string bytes);
FakeAsrStep text(std::string text);
FakeAsrStep close();
// A close frame with this code and these reason bytes, sent as they are (valid UTF-8 or not).
FakeAsrStep close(std::uint16_t code, std::string reason);
FakeAsrStep drop();
FakeAsrStep stall();
FakeAsrStep ignore_close();
FakeAsrStep pause(std::chrono::milliseconds duration);
// `make_responder` is called once per connection, with the connection's index.
FakeAsrStep answer_with(std::function<FakeAsrResponder(std::size_t connection)> make_responder);

// The result JSON the fake sends for result().
std::string result_json(const std::string& text, const std::vector<Utterance>& utterances);
std::string gzip(const std::string& bytes);
}  // namespace fake_asr

struct FakeAsrFrame {
  int message_type = 0;
  std::string payload;  // decompressed: the request JSON text, or the PCM
  std::chrono::steady_clock::time_point received_at;
};

struct FakeAsrConnection {
  std::string server_name;  // the TLS SNI the client sent
  std::string target;
  std::map<std::string, std::string> headers;  // as received
  std::vector<std::string> header_order;       // names in the order received
  bool upgraded = false;
  std::vector<FakeAsrFrame> frames;
  bool client_closed = false;  // the client sent a close frame
  // What that close frame carried: code 0 and no reason when its payload was empty.
  std::uint16_t client_close_code = 0;
  std::string client_close_reason;
  bool ended = false;
  std::string end_reason;

  std::size_t audio_frames() const;
  // The PCM of every audio frame, in order, joined.
  std::string audio() const;
};

class FakeAsrService {
 public:
  explicit FakeAsrService(const TestCertificateAuthority& authority);
  ~FakeAsrService();
  FakeAsrService(const FakeAsrService&) = delete;
  FakeAsrService& operator=(const FakeAsrService&) = delete;

  std::uint16_t port() const { return port_; }
  // "localhost:{port}", for the deployment's speech host.
  std::string host() const;

  // Connection i plays scripts[i]; later ones play the default (expect the request, then hold).
  void set_scripts(std::vector<FakeAsrScript> scripts);
  void set_default_script(FakeAsrScript script);

  // Serves a connection another listener accepted and whose upgrade request it read, as if it had
  // come to this service's own port.
  void adopt(std::unique_ptr<UpgradedStream> upgrade);
  // Cuts every open connection for which `which` holds (no TLS or WebSocket goodbye); answers how
  // many.
  std::size_t drop_connections(const std::function<bool(const FakeAsrConnection&)>& which);

  std::size_t connection_count() const;
  FakeAsrConnection connection(std::size_t index) const;
  // Broken protocol invariants seen so far, one text each.
  std::vector<std::string> violations() const;

  bool wait_until(const std::function<bool(const std::vector<FakeAsrConnection>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace kestrel::testing
