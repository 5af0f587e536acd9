/*
 * Opens a TLS WebSocket in stages, then sends and reads whole messages as coroutines that report
 * errors as values. A single deadline timer guards whichever step is under way, and its expiry
 * closes the socket so that the pending operation completes. Closing, expiry and the operations
 * share their state without a lock, so all of it must be touched on the strand. After each wait in
 * open the code looks at closed_ as well as the error, because a close can run before the
 * coroutine resumes.
 */
#include "commands/ast/ast2_transport.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kestrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

std::atomic<std::size_t> live_transports{0};

// Makes each operation hand back its error code as the first tuple element instead of throwing it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

asio::ssl::context& ast2_tls_context() {
  // Allocated once and never freed, so a stream still alive while the process exits keeps a valid
  // context.
  static asio::ssl::context* context = [] {
    auto* ctx = new asio::ssl::context(asio::ssl::context::tls_client);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    return ctx;
  }();
  return *context;
}

Ast2Transport::Ast2Transport(Ast2Strand strand)
    : strand_(strand), ws_(strand, ast2_tls_context()), resolver_(strand), deadline_(strand) {
  ++live_transports;
}

Ast2Transport::~Ast2Transport() { --live_transports; }

std::size_t Ast2Transport::live_count() { return live_transports.load(); }

std::string Ast2Transport::error_text(const std::string& step,
                                      const boost::system::error_code& ec) const {
  // An expiry outranks the socket's own error, which merely reflects the close it caused. With a
  // 10000 ms connect limit the text ends in "timed out after 10000 ms".
  if (expired_) {
    return *expired_ + " timed out after " + std::to_string(expired_limit_.count()) + " ms";
  }
  return step + " failed: " + ec.message();
}

void Ast2Transport::start_deadline(std::chrono::milliseconds limit, std::string what) {
  // Cancelling a timer can't recall a handler that is already queued as successful. The handler
  // therefore compares its generation with the current one and does nothing once a later start or
  // stop has raised it.
  const std::uint64_t generation = ++deadline_generation_;
  deadline_.expires_after(limit);
  deadline_.async_wait([self = shared_from_this(), generation, limit,
                        what = std::move(what)](boost::system::error_code ec) {
    if (ec || generation != self->deadline_generation_) return;
    // Recorded before the close, because the close completes the pending operation and its error
    // text depends on these two fields.
    self->expired_ = what;
    self->expired_limit_ = limit;
    self->close_on_strand("timed out");
  });
}

void Ast2Transport::stop_deadline() {
  ++deadline_generation_;
  deadline_.cancel();
}

void Ast2Transport::close(std::string reason) {
  // Posted even when the caller is already on the strand, so closed() can still be false just
  // after this returns. The captured pointer keeps the transport alive until the close has run.
  asio::post(strand_, [self = shared_from_this(), reason = std::move(reason)]() mutable {
    self->close_on_strand(std::move(reason));
  });
}

void Ast2Transport::close_on_strand(std::string reason) {
  // The first close wins: a later one changes neither the reason nor the socket.
  if (closed_) return;
  closed_ = true;
  close_reason_ = std::move(reason);
  stop_deadline();
  resolver_.cancel();
  boost::system::error_code ignored;
  // Works on the TCP socket directly, so no WebSocket close frame or TLS goodbye is sent and
  // nothing here waits for the peer.
  auto& socket = beast::get_lowest_layer(ws_);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<std::optional<Ast2OpenFailure>> Ast2Transport::open(
    const Ast2Endpoint& endpoint, const std::vector<Ast2UpgradeHeader>& headers,
    const Ast2Timing& timing) {
  const std::string where = endpoint.host + ":" + endpoint.port;

  // One limit spans both resolving and connecting. The TLS handshake and the upgrade each get the
  // full handshake limit, so with the default timing open can take about 30 s.
  start_deadline(timing.connect_limit, "connecting to " + where);
  auto [resolve_error, results] =
      co_await resolver_.async_resolve(endpoint.host, endpoint.port, kTuple);
  if (resolve_error || closed_) {
    co_return Ast2OpenFailure{error_text("resolving " + endpoint.host, resolve_error)};
  }
  auto [connect_error, connected] =
      co_await asio::async_connect(beast::get_lowest_layer(ws_), results, kTuple);
  if (connect_error || closed_) {
    co_return Ast2OpenFailure{error_text("connecting to " + where, connect_error)};
  }
  stop_deadline();
  // Every message is one small chunk that is due now; none may wait for the previous one's ACK.
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), ignored);

  auto& tls = ws_.next_layer();
  // SNI names a host, never an address (RFC 6066); verification covers both.
  if (!is_ip_address(endpoint.host) &&
      !SSL_set_tlsext_host_name(tls.native_handle(), endpoint.host.c_str())) {
    co_return Ast2OpenFailure{"TLS set-up for " + endpoint.host + " failed: server name refused"};
  }
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback(asio::ssl::host_name_verification(endpoint.host));

  start_deadline(timing.handshake_limit, "TLS handshake with " + where);
  auto [tls_error] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (tls_error || closed_) {
    co_return Ast2OpenFailure{error_text("TLS handshake with " + where, tls_error)};
  }
  stop_deadline();

  // The decorator owns a copy of the headers. Setting replaces a field of the same name, so the
  // last of two duplicates is the one sent.
  ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& header : headers) request.set(header.name, header.value);
  }));
  // Each message goes out as a single frame.
  ws_.auto_fragment(false);
  ws_.binary(true);

  websocket::response_type response;
  start_deadline(timing.handshake_limit, "WebSocket upgrade at " + where);
  auto [upgrade_error] =
      co_await ws_.async_handshake(response, endpoint.host_header, endpoint.target, kTuple);
  stop_deadline();
  // A refusal over HTTP is told apart from a broken connection so that the caller gets the status
  // number too.
  if (upgrade_error == websocket::error::upgrade_declined && !expired_) {
    const unsigned status = response.result_int();
    co_return Ast2OpenFailure{"the service refused the WebSocket upgrade with HTTP " +
                                  std::to_string(status) + " " + std::string(response.reason()),
                              status};
  }
  if (upgrade_error || closed_) {
    co_return Ast2OpenFailure{error_text("WebSocket upgrade at " + where, upgrade_error)};
  }
  co_return std::nullopt;
}

asio::awaitable<Status> Ast2Transport::send(const std::string& bytes) {
  // The caller must keep the bytes alive until this completes, since the write refers to them
  // without a copy. The stream allows one write at a time, so sends must not overlap.
  if (closed_) co_return fail(close_reason_);
  auto [ec, written] = co_await ws_.async_write(asio::buffer(bytes), kTuple);
  if (ec) co_return fail(error_text("sending", ec));
  co_return Status{};
}

asio::awaitable<Ast2ReadItem> Ast2Transport::read() {
  // The buffer is reused, and the payload below is copied out of it, so an item stays valid after
  // the next read. Reads must not overlap.
  buffer_.clear();
  auto [ec, n] = co_await ws_.async_read(buffer_, kTuple);
  // Closed here (stop, renewal, a failed send, an expired limit): whatever the socket reported is
  // our own doing.
  if (closed_) {
    co_return Ast2ReadItem{Ast2ReadItem::Kind::failed,
                           expired_ ? error_text("reading", ec) : close_reason_};
  }
  if (ec == websocket::error::closed) co_return Ast2ReadItem{Ast2ReadItem::Kind::closed, {}};
  // The peer dropped the connection without a close frame, either at the TCP level or without
  // ending TLS properly.
  if (!expired_ && (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)) {
    co_return Ast2ReadItem{Ast2ReadItem::Kind::ended, {}};
  }
  if (ec) co_return Ast2ReadItem{Ast2ReadItem::Kind::failed, error_text("reading", ec)};
  if (!ws_.got_binary()) co_return Ast2ReadItem{Ast2ReadItem::Kind::ignored, {}};
  auto data = buffer_.cdata();
  co_return Ast2ReadItem{Ast2ReadItem::Kind::binary,
                         std::string(static_cast<const char*>(data.data()), data.size())};
}

}  // namespace kestrel
