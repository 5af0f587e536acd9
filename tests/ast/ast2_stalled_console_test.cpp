// A session under a console that takes nothing (a paused terminal, a pipe nobody reads): its lines
// must never hold up its strand, so a stop is answered in its usual time. Standard output and
// error are taken over for the whole process, so this runs in a process of its own.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ast/session_expectations.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using testing::RecordingChannel;
using testing::SessionRig;
using testing::started_id;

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

  // No assertion may print while the console is stalled: record first, check after release.
  StalledConsole stalled;
  const std::string id = started_id(rig.start(rig.uplink_config(), channel));
  bool ready = channel->wait_for_type("ast2.session.ready");
  bool streaming = rig.service().wait_until(
      [](const auto& c) { return !c.empty() && c[0].count_events(200) >= 5; });
  auto began = std::chrono::steady_clock::now();
  auto stop = std::async(std::launch::async, [&] { return rig.stop(id); });
  bool answered = stop.wait_for(15s) == std::future_status::ready;
  auto took = std::chrono::steady_clock::now() - began;
  stalled.release();

  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(ready);
  EXPECT_TRUE(streaming);
  ASSERT_TRUE(answered) << "no answer to the stop within 15 s";
  EXPECT_EQ(stop.get()->dump(), "null");
  EXPECT_LT(took, 1500ms);
  testing::expect_ends_with(*channel, "ast2.session.closed");
}

}  // namespace
}  // namespace kestrel
