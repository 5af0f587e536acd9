// One WebSocket connection to the speech-translation service over TLS: certificate and host-name
// verification and SNI always on, trust anchors from OpenSSL's default verify paths (so
// SSL_CERT_FILE and SSL_CERT_DIR choose another bundle). Every operation runs on the session's
// strand; close() may be called from anywhere and releases whatever is pending on the socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/ast/ast2_endpoint.h"
#include "commands/ast/ast2_timing.h"
#include "lib/result.h"

namespace kestrel {

using Ast2Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

struct Ast2UpgradeHeader {
  std::string name;
  std::string value;
};

struct Ast2ReadItem {
  enum class Kind {
    binary,   // one whole binary message in `payload`
    ignored,  // a text message
    closed,   // the service sent a close frame
    ended,    // the connection ended without one
    failed,   // a read error; its text in `payload`
  };
  Kind kind;
  std::string payload;
};

struct Ast2OpenFailure {
  std::string text;          // the client's error text, without a code
  unsigned http_status = 0;  // set when the service answered the upgrade with another status
};

// The client TLS context: OpenSSL's default trust anchors, peers always verified, TLS 1.2 or
// later. Built on first use.
boost::asio::ssl::context& ast2_tls_context();

class Ast2Transport : public std::enable_shared_from_this<Ast2Transport> {
 public:
  explicit Ast2Transport(Ast2Strand strand);
  ~Ast2Transport();

  Ast2Strand strand() const { return strand_; }

  // Resolves, connects, runs the TLS handshake and the WebSocket upgrade with `headers`, each
  // step under its time limit. Nothing on success.
  boost::asio::awaitable<std::optional<Ast2OpenFailure>> open(
      const Ast2Endpoint& endpoint, const std::vector<Ast2UpgradeHeader>& headers,
      const Ast2Timing& timing);

  // Sends one binary message and waits until it is written; the error is the client's text.
  boost::asio::awaitable<Status> send(const std::string& bytes);

  boost::asio::awaitable<Ast2ReadItem> read();

  // A limit over the reads and sends that follow (the wait for the service's ready event); an
  // expiry closes the connection and the pending operation fails as timed out.
  void start_deadline(std::chrono::milliseconds limit, std::string what);
  void stop_deadline();

  // Closes the socket now (posted to the strand): pending reads and writes complete at once, and
  // later reads fail with `reason`.
  void close(std::string reason = "the connection was closed here");

  bool closed() const { return closed_; }

  // How many transports the process holds (open or not yet released).
  static std::size_t live_count();

 private:
  using Socket = boost::asio::ip::tcp::socket;
  using Stream = boost::beast::websocket::stream<boost::asio::ssl::stream<Socket>>;

  void close_on_strand(std::string reason);
  std::string error_text(const std::string& step, const boost::system::error_code& ec) const;

  Ast2Strand strand_;
  Stream ws_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer deadline_;
  std::uint64_t deadline_generation_ = 0;
  std::optional<std::string> expired_;  // what timed out
  std::chrono::milliseconds expired_limit_{0};
  boost::beast::flat_buffer buffer_;
  bool closed_ = false;
  std::string close_reason_;
};

}  // namespace kestrel
