/*
 * Runs a WebSocket client connection over TLS as coroutines on one strand. connect checks the
 * address and headers, then open goes through name lookup, TCP, TLS and the upgrade under
 * deadlines; send and read carry messages after that. A caller's close, a failed open and an
 * expired deadline all end in close_on_strand, which sets closed_ and closes the socket, so that a
 * waiting operation returns. open and read therefore test closed_ after each wait, and error_text
 * picks the cause to report.
 */
#include "net/secure_websocket.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "lib/utf8.h"
#include "net/tls_client_context.h"

namespace kestrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Step = WebSocketConnectFailure::Step;

namespace {

// Counts objects that exist, not open sockets: a closed connection stays in the count until its
// destructor runs. Atomic, because strands may run on different threads.
std::atomic<std::size_t> live_connections{0};

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

SecureWebSocket::SecureWebSocket(WebSocketStrand strand)
    : strand_(strand), ws_(strand, tls_client_context()), resolver_(strand), deadline_(strand) {
  ++live_connections;
}

SecureWebSocket::~SecureWebSocket() { --live_connections; }

std::size_t SecureWebSocket::live_count() { return live_connections.load(); }

// The most specific cause wins. An expired deadline closes the socket, so the operation itself
// reports a mere abort; expired_ is therefore checked first and gives, for example, "connecting to
// host:443 timed out after 5000 ms". closed_ without an error code means the step succeeded but
// the connection was closed during the wait.
std::string SecureWebSocket::error_text(const std::string& step,
                                        const boost::system::error_code& ec) const {
  if (expired_) {
    return *expired_ + " timed out after " + std::to_string(expired_limit_.count()) + " ms";
  }
  if (closed_ && !ec) return close_reason_;
  if (ec == beast::error::timeout) {
    return step + " failed: the service sent neither data nor a pong for " +
           std::to_string(idle_limit_.count()) + " ms";
  }
  return step + " failed: " + ec.message();
}

// Cancelling a timer cannot call back a handler already queued as expired. The generation catches
// that: a deadline started as 1 is stale once stop_deadline has raised the count to 2, and its
// handler returns without closing anything. A new deadline replaces the previous one in the same
// way. The captured self keeps the connection alive until the handler has run.
void SecureWebSocket::start_deadline(std::chrono::milliseconds limit, std::string what) {
  const std::uint64_t generation = ++deadline_generation_;
  deadline_.expires_after(limit);
  deadline_.async_wait([self = shared_from_this(), generation, limit,
                        what = std::move(what)](boost::system::error_code ec) {
    if (ec || generation != self->deadline_generation_) return;
    // Set before the close, so that the operation it wakes can name the step and the limit.
    self->expired_ = what;
    self->expired_limit_ = limit;
    self->close_on_strand("timed out");
  });
}

void SecureWebSocket::stop_deadline() {
  ++deadline_generation_;
  deadline_.cancel();
}

// Posted, so that closed_ and the socket are changed on the strand; the connection may still be
// open when this returns.
void SecureWebSocket::close(std::string reason) {
  asio::post(strand_, [self = shared_from_this(), reason = std::move(reason)]() mutable {
    self->close_on_strand(std::move(reason));
  });
}

void SecureWebSocket::close_on_strand(std::string reason) {
  // The first reason stays; later calls change nothing.
  if (closed_) return;
  closed_ = true;
  close_reason_ = std::move(reason);
  stop_deadline();
  resolver_.cancel();
  boost::system::error_code ignored;
  auto& socket = beast::get_lowest_layer(ws_);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<std::optional<WebSocketConnectFailure>> SecureWebSocket::connect(
    std::string_view url, const std::vector<UpgradeHeader>& headers,
    const WebSocketLimits& limits) {
  auto parsed = parse_wss_url(url);
  if (!parsed) co_return WebSocketConnectFailure{Step::url, parsed.error()};
  for (const auto& header : headers) {
    if (!is_safe_header_value(header.value)) {
      co_return WebSocketConnectFailure{Step::header, "failed to parse header value"};
    }
  }
  auto failure = co_await open(*parsed, headers, limits);
  // Released now, not when a limit would have fired: a caller retrying against a service that
  // refuses must not pile up half-open connections.
  if (failure) close_on_strand(failure->text);
  co_return failure;
}

asio::awaitable<std::optional<WebSocketConnectFailure>> SecureWebSocket::open(
    const ServiceUrl& url, const std::vector<UpgradeHeader>& headers,
    const WebSocketLimits& limits) {
  const std::string where = url.host + ":" + url.port;
  auto network_failure = [](std::string text) {
    return WebSocketConnectFailure{Step::network, std::move(text)};
  };
  if (closed_) co_return network_failure(close_reason_);

  start_deadline(limits.connect, "connecting to " + where);
  auto [resolve_error, results] = co_await resolver_.async_resolve(url.host, url.port, kTuple);
  // closed_ counts even when the lookup succeeded: async_connect opens the socket itself and would
  // revive a connection closed during the wait.
  if (resolve_error || closed_) {
    co_return network_failure(error_text("resolving " + url.host, resolve_error));
  }
  auto [connect_error, connected] =
      co_await asio::async_connect(beast::get_lowest_layer(ws_), results, kTuple);
  if (connect_error || closed_) {
    co_return network_failure(error_text("connecting to " + where, connect_error));
  }
  stop_deadline();
  // Every message is one small chunk that is due now; none may wait for the previous one's ACK.
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), ignored);

  auto& tls = ws_.next_layer();
  // SNI names a host, never an address (RFC 6066); verification covers both.
  if (!is_ip_address(url.host) &&
      !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
    co_return network_failure("TLS set-up for " + url.host + " failed: server name refused");
  }
  // Both settings must come before the handshake, which is when the certificate is checked against
  // the host.
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback(asio::ssl::host_name_verification(url.host));

  start_deadline(limits.handshake, "TLS handshake with " + where);
  auto [tls_error] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (tls_error || closed_) {
    co_return network_failure(error_text("TLS handshake with " + where, tls_error));
  }
  stop_deadline();

  // The headers are captured by value because the stream keeps the decorator.
  ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& header : headers) request.set(header.name, header.value);
  }));
  ws_.auto_fragment(false);
  ws_.binary(true);

  websocket::response_type response;
  start_deadline(limits.handshake, "WebSocket upgrade at " + where);
  auto [upgrade_error] =
      co_await ws_.async_handshake(response, url.host_header, url.target, kTuple);
  stop_deadline();
  if (upgrade_error == websocket::error::upgrade_declined && !expired_ && !closed_) {
    const unsigned status = response.result_int();
    // The reason phrase is the service's own bytes (often Latin-1); the failure text reaches
    // events and status records, whose writers refuse invalid UTF-8.
    co_return WebSocketConnectFailure{Step::refused,
                                      "the service refused the WebSocket upgrade with HTTP " +
                                          std::to_string(status) + " " +
                                          utf8::make_valid(response.reason()),
                                      status};
  }
  if (upgrade_error || closed_) {
    co_return network_failure(error_text("WebSocket upgrade at " + where, upgrade_error));
  }
  // A peer that stops reading and writing without closing would otherwise hold the connection
  // (and whatever waits on it) until the next write backs up, which may be minutes away.
  if (limits.idle.count() > 0) {
    idle_limit_ = limits.idle;
    websocket::stream_base::timeout keep_alive{};
    // This limit would cover the closing handshake too; close_with_handshake bounds that with a
    // deadline of its own.
    keep_alive.handshake_timeout = websocket::stream_base::none();
    keep_alive.idle_timeout = limits.idle;
    keep_alive.keep_alive_pings = true;
    ws_.set_option(keep_alive);
  }
  co_return std::nullopt;
}

// The caller keeps the bytes alive and starts no second send until this one completes: the buffer
// only refers to them, and the stream allows one write at a time.
asio::awaitable<Status> SecureWebSocket::send(std::string_view bytes) {
  if (closed_) co_return fail(close_reason_);
  auto [ec, written] = co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()), kTuple);
  if (ec) co_return fail(error_text("sending", ec));
  co_return Status{};
}

// One read at a time, since they share buffer_. A close frame gives closed, a connection that ends
// without one gives ended, and other errors give failed.
asio::awaitable<WebSocketMessage> SecureWebSocket::read() {
  using Kind = WebSocketMessage::Kind;
  buffer_.clear();
  auto [ec, n] = co_await ws_.async_read(buffer_, kTuple);
  // Closed here (a stop, a renewal, a failed send, an expired limit): whatever the socket
  // reported is our own doing.
  if (closed_) {
    // After a deadline close_reason_ says just "timed out"; error_text adds the step and the
    // limit.
    co_return WebSocketMessage{Kind::failed, expired_ ? error_text("reading", ec) : close_reason_};
  }
  if (ec == websocket::error::closed) co_return WebSocketMessage{Kind::closed, {}};
  if (!expired_ && (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)) {
    co_return WebSocketMessage{Kind::ended, {}};
  }
  if (ec) co_return WebSocketMessage{Kind::failed, error_text("reading", ec)};
  auto data = buffer_.cdata();
  // Copied out, because the next read clears buffer_.
  std::string payload(static_cast<const char*>(data.data()), data.size());
  co_return WebSocketMessage{ws_.got_binary() ? Kind::binary : Kind::text, std::move(payload)};
}

}  // namespace kestrel
