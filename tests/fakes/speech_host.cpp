/*
 * Runs a small TLS server on one background thread. The constructor already binds and listens,
 * start() queues the accept loop and launches the thread, and each accepted socket gets its own
 * serve() coroutine. That coroutine owns the connection until it moves it into the handler found
 * by exact path, or answers 404 itself. The list of violations is shared between threads under a
 * mutex.
 */
#include "fakes/speech_host.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "fakes/loopback_tls_listener.h"
#include "fakes/upgraded_stream.h"

namespace kestrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {
// Errors come back as the first tuple element instead of being thrown, so a failed handshake or
// read is a plain early return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

struct SpeechHost::Impl {
  asio::io_context io{1};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::map<std::string, UpgradeHandler> routes;
  mutable std::mutex mutex;
  std::vector<std::string> violations;

  void note(std::string violation) {
    std::lock_guard lock(mutex);
    violations.push_back(std::move(violation));
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto upgrade =
          std::make_unique<UpgradedStream>(asio::ssl::stream<tcp::socket>(std::move(socket), tls));
      // Spawned rather than awaited, so a client that stalls in its handshake does not hold up the
      // next accept.
      asio::co_spawn(io, serve(std::move(upgrade)), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::unique_ptr<UpgradedStream> upgrade) {
    auto [tls_error] =
        co_await upgrade->stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (tls_error) co_return;
    if (const char* sni =
            SSL_get_servername(upgrade->stream.native_handle(), TLSEXT_NAMETYPE_host_name)) {
      upgrade->server_name = sni;
    }
    beast::flat_buffer buffer;
    auto [read_error, n] =
        co_await http::async_read(upgrade->stream, buffer, upgrade->request, kTuple);
    if (read_error) co_return;
    const std::string target(upgrade->request.target());
    // A client must wait for the upgrade's answer before it sends frames; what it sent early would
    // be lost in the hand-off.
    if (buffer.size() != 0) note("bytes after the upgrade request to " + target + " came early");
    auto route = routes.find(target);
    if (route != routes.end()) {
      route->second(std::move(upgrade));
      co_return;
    }
    note("upgrade request for an unknown path " + target);
    http::response<http::string_body> response{http::status::not_found, upgrade->request.version()};
    response.body() = "no such service";
    response.keep_alive(false);
    response.prepare_payload();
    co_await http::async_write(upgrade->stream, response, kTuple);
    (void)co_await upgrade->stream.async_shutdown(kTuple);
  }
};

SpeechHost::SpeechHost(const TestCertificateAuthority& authority)
    : impl_(std::make_unique<Impl>()) {
  port_ = listen_on_loopback(authority, {"localhost"}, {"127.0.0.1"}, impl_->tls, impl_->acceptor);
}

// stop() makes run() return without waiting for open connections, and the join keeps the thread
// from using Impl after it is gone. The thread is not joinable if start() was never called.
SpeechHost::~SpeechHost() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// serve() reads this map without a lock, so a change while the thread runs would be a data race. A
// repeated path replaces the earlier handler.
void SpeechHost::route(std::string path, UpgradeHandler handler) {
  impl_->routes[std::move(path)] = std::move(handler);
}

void SpeechHost::start() {
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

std::vector<std::string> SpeechHost::violations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->violations;
}

}  // namespace kestrel::testing
