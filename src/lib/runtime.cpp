#include "lib/runtime.h"

#include <algorithm>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace kestrel::runtime {
namespace {

unsigned worker_count() { return std::clamp(std::thread::hardware_concurrency(), 2u, 8u); }

struct Runtime {
  boost::asio::io_context io{static_cast<int>(worker_count())};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard =
      boost::asio::make_work_guard(io);

  Runtime() {
    for (unsigned i = 0; i < worker_count(); ++i) {
      std::thread([this] { io.run(); }).detach();
    }
  }
};

}  // namespace

// Both live until the process ends: they are never destroyed, so no exit path can tear them down
// under a running task.
boost::asio::io_context& io() {
  static Runtime* runtime = new Runtime();
  return runtime->io;
}

boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(16);
  return *pool;
}

}  // namespace kestrel::runtime
