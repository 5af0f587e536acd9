// The process's one async runtime: Asio worker threads started on first use and never torn down,
// plus a separate pool for blocking calls (audio appends, capture joins, device probes) so that
// those never occupy a runtime worker.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace kestrel::runtime {

// The shared io_context; its worker threads start the first time this is called.
boost::asio::io_context& io();

// The pool on which blocking work runs.
boost::asio::thread_pool& blocking_pool();

// Runs `work` on the blocking pool and resumes the awaiting coroutine on its own executor with the
// result. An exception thrown by `work` is rethrown in the coroutine.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F work) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "run_blocking needs a result; return a Status");
  // The initiation is a named local: GCC 12 destroys a capturing lambda that is built inside a
  // co_await expression twice (a double free for any capture that owns memory). Callers must
  // likewise build their `work` before the co_await.
  auto initiation = [work = std::move(work)](auto handler) mutable {
    boost::asio::post(
        blocking_pool(), [work = std::move(work), handler = std::move(handler)]() mutable {
          std::exception_ptr error;
          std::optional<R> value;
          try {
            value.emplace(work());
          } catch (...) {
            error = std::current_exception();
          }
          auto executor = boost::asio::get_associated_executor(handler);
          boost::asio::post(
              executor, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                handler(error, std::move(value));
              });
        });
  };
  std::optional<R> result =
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                           void(std::exception_ptr, std::optional<R>)>(
          std::move(initiation), boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace kestrel::runtime
