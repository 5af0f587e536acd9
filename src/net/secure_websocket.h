// One WebSocket connection to a cloud speech service over TLS, shared by every speech family.
// connect() reads as the protocol: check the URL and the header values, resolve, connect, TLS
// (SNI and host-name verification always on), then the upgrade, each step under its time limit
// and every failure naming its step. A connection that fails is closed at once, never left for a
// timer to release. Every operation runs on the connection's strand; close() may be called from
// any thread and ends whatever is pending on the socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "lib/service_url.h"
#include "net/upgrade_header.h"

namespace kestrel {

using WebSocketStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
using SecureWebSocketStream =
    boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

struct WebSocketLimits {
  std::chrono::milliseconds connect{10'000};    // resolving and the TCP connect
  std::chrono::milliseconds handshake{10'000};  // the TLS handshake; the upgrade, again
  // Once upgraded: a peer that sends neither data nor a pong for this long is gone, though its
  // socket may stay open; a ping goes out after half of it. Zero: no keep-alive.
  std::chrono::milliseconds idle{0};
};

struct WebSocketConnectFailure {
  enum class Step {
    url,      // the URL was refused; nothing was opened
    header,   // a header value was refused; nothing was opened
    network,  // resolving, connecting, TLS or the upgrade failed, or closed here meanwhile
    refused,  // the service answered the upgrade with another HTTP status
  };
  Step step;
  std::string text;          // the reason, naming the step; never the URL or a header value
  unsigned http_status = 0;  // with `refused`
};

struct WebSocketMessage {
  enum class Kind {
    binary,  // one whole binary message in `payload`
    text,    // one whole text message in `payload`
    closed,  // the service sent a close frame
    ended,   // the connection ended without one
    failed,  // a read error, or the connection was closed here; its text in `payload`
  };
  Kind kind;
  std::string payload;
};

class SecureWebSocket : public std::enable_shared_from_this<SecureWebSocket> {
 public:
  explicit SecureWebSocket(WebSocketStrand strand);
  ~SecureWebSocket();
  SecureWebSocket(const SecureWebSocket&) = delete;
  SecureWebSocket& operator=(const SecureWebSocket&) = delete;

  WebSocketStrand strand() const { return strand_; }

  // Nothing on success: the stream is then upgraded and in binary mode.
  boost::asio::awaitable<std::optional<WebSocketConnectFailure>> connect(
      std::string_view url, const std::vector<UpgradeHeader>& headers,
      const WebSocketLimits& limits);

  // Sends one binary message and waits until it is written.
  boost::asio::awaitable<Status> send(std::string_view bytes);

  boost::asio::awaitable<WebSocketMessage> read();

  // A limit over the reads and sends that follow (for example the wait for a service's first
  // answer); an expiry closes the connection and the pending operation fails as timed out.
  void start_deadline(std::chrono::milliseconds limit, std::string what);
  void stop_deadline();

  // Closes the socket now (posted to the strand): pending reads and writes complete at once and
  // later ones fail with `reason`.
  void close(std::string reason = "the connection was closed here");
  // The same, for callers already on the strand.
  void close_on_strand(std::string reason = "the connection was closed here");

  // Readable from any thread, so that a watcher off the strand (a test, a diagnostic) needs no
  // hop to it; only the strand sets it.
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // The Beast stream, for what the methods above do not offer. On the strand only.
  SecureWebSocketStream& stream() { return ws_; }

  // How many connections the process holds (open or not yet released).
  static std::size_t live_count();

 private:
  std::string error_text(const std::string& step, const boost::system::error_code& ec) const;
  boost::asio::awaitable<std::optional<WebSocketConnectFailure>> open(
      const ServiceUrl& url, const std::vector<UpgradeHeader>& headers,
      const WebSocketLimits& limits);

  WebSocketStrand strand_;
  SecureWebSocketStream ws_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer deadline_;
  std::uint64_t deadline_generation_ = 0;
  std::optional<std::string> expired_;  // what timed out
  std::chrono::milliseconds expired_limit_{0};
  std::chrono::milliseconds idle_limit_{0};
  boost::beast::flat_buffer buffer_;
  std::atomic<bool> closed_ = false;
  std::string close_reason_;
};

}  // namespace kestrel
