// A session under a console that takes nothing (a paused terminal, a pipe nobody reads): its lines
// must never hold up its strand, so a stop is answered in its usual time. Standard output and
// error are taken over for the whole process, so this runs in a process of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "ast/session_expectations.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using testing::RecordingChannel;
using testing::SessionRig;

// Points standard output and error at a full pipe that nobody reads, until released; then the
// pipe is read empty in the background so that a writer stuck on it can go on.
class StalledConsole {
 public:
  StalledConsole() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    std::string block(4096, '.');
    while (::write(fds[1], block.data(), block.size()) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, 0);  // a console that blocks its writer, as a terminal does
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    read_end_ = fds[0];
  }
  ~StalledConsole() { release(); }

  void release() {
    if (read_end_ < 0) return;
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    std::thread([fd = read_end_] {
      char buffer[65536];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    }).detach();
    read_end_ = -1;
  }

 private:
  int saved_out_ = -1, saved_err_ = -1, read_end_ = -1;
};

TEST(Ast2StalledConsole, AConsoleThatTakesNothingDoesNotDelayAStop) {
  ScopedAst2TimingForTests timing(testing::quick_timing());
  SessionRig rig;
  auto channel = std::make_shared<RecordingChannel>();

  struct Outcome {
    bool started = false, ready = false, streaming = false, stopped = false;
    std::chrono::steady_clock::duration stop_took{};
  };
  // Nothing may print while the console is stalled (gtest's own lines would wait on it too), and
  // the start command writes lines on its caller's thread: the whole call runs on a thread of its
  // own and is checked after the console is released.
  StalledConsole stalled;
  auto call = std::async(std::launch::async, [&] {
    Outcome o;
    auto started = rig.start(rig.uplink_config(), channel);
    o.started = started.ok() && started->is_string();
    if (!o.started) return o;
    o.ready = channel->wait_for_type("ast2.session.ready");
    o.streaming = rig.service().wait_until(
        [](const auto& c) { return !c.empty() && c[0].count_events(200) >= 5; });
    auto began = std::chrono::steady_clock::now();
    auto stopped = rig.stop(started->get<std::string>());
    o.stop_took = std::chrono::steady_clock::now() - began;
    o.stopped = stopped.ok() && stopped->is_null();
    return o;
  });
  bool finished = call.wait_for(30s) == std::future_status::ready;
  stalled.release();

  ASSERT_TRUE(finished) << "the call did not start and stop within 30 s under a stalled console";
  Outcome o = call.get();
  EXPECT_TRUE(o.started);
  EXPECT_TRUE(o.ready);
  EXPECT_TRUE(o.streaming);
  EXPECT_TRUE(o.stopped);
  EXPECT_LT(o.stop_took, 1500ms);
  testing::expect_ends_with(*channel, "ast2.session.closed");
}

}  // namespace
}  // namespace kestrel
