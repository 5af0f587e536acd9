// The console path of the program in a process of its own (console_probe), with its standard
// output and error on a pipe that the test closes or never reads.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/file_text.h"
#include "support/temp_dir.h"

extern char** environ;

namespace kestrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The probe with its instructions on a pipe, its answers on another, and its console on a third.
class Probe {
 public:
  explicit Probe(const fs::path& data_dir) {
    int in[2], answers[2], console[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(answers, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(console, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, console[1], 1);
    posix_spawn_file_actions_adddup2(&actions, console[1], 2);
    posix_spawn_file_actions_adddup2(&actions, answers[1], 3);
    std::string binary = KESTREL_BINARY_DIR "/tests/core/console_probe";
    std::string dir = data_dir.string();
    char* argv[] = {binary.data(), dir.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(answers[1]);
    ::close(console[1]);
    instructions_ = in[1];
    answers_ = answers[0];
    console_ = console[0];
  }
  ~Probe() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {instructions_, answers_, console_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void close_console() {
    ::close(console_);
    console_ = -1;
  }

  void send(const std::string& instruction) {
    std::string line = instruction + "\n";
    ASSERT_EQ(::write(instructions_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next answer line, or "" when none comes in time (a probe stuck on its console).
  std::string answer(std::chrono::milliseconds within = 20s) {
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      pollfd ready{answers_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return "";
      char buffer[4096];
      ssize_t n = ::read(answers_, buffer, sizeof buffer);
      if (n <= 0) return "";
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Ends the instructions and waits for the probe's exit; its wait status.
  int finish() {
    ::close(instructions_);
    instructions_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  // Everything the console received, up to the probe's end.
  std::string console_text() {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(console_, buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  pid_t pid_ = -1;
  int instructions_ = -1, answers_ = -1, console_ = -1;
  std::string pending_;
};

std::vector<std::string> probe_lines_in_session_log(const fs::path& data_dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(data_dir / "logs")) {
    for (auto& line : testing::read_lines(entry.path())) {
      if (line.starts_with("[probe] ")) found.push_back(line);
    }
  }
  return found;
}

TEST(Console, AClosedConsoleCostsLinesButNeverTheProcess) {
  testing::TempDir dir;
  Probe probe(dir.path());
  probe.close_console();
  probe.send("lines 300");
  EXPECT_EQ(probe.answer(), "lines 300 done");
  probe.send("invoke app_info");
  EXPECT_TRUE(probe.answer().starts_with("ok {")) << "the probe stopped answering";
  probe.send("lines 300");
  EXPECT_EQ(probe.answer(), "lines 300 done");
  probe.send("invoke load_settings");
  EXPECT_TRUE(probe.answer().starts_with("ok {"));
  // Not every writer goes through the console queue: the window libraries write their warnings
  // themselves, and the process outlives that too.
  probe.send("stdio (kestrel2-shell): Gtk-WARNING **: a library's own line");
  EXPECT_EQ(probe.answer(), "stdio done");
  probe.send("invoke app_info");
  EXPECT_TRUE(probe.answer().starts_with("ok {"));
  int status = probe.finish();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(probe_lines_in_session_log(dir.path()).size(), 600u);
}

TEST(Console, AConsoleNobodyReadsHoldsUpNoWriterAndTheLogKeepsEveryLine) {
  testing::TempDir dir;
  Probe probe(dir.path());
  // Far more than a pipe holds: a writer that waited on the console would never answer.
  probe.send("lines 5000");
  EXPECT_EQ(probe.answer(), "lines 5000 done");
  probe.send("invoke app_info");
  EXPECT_TRUE(probe.answer().starts_with("ok {"));
  EXPECT_EQ(probe_lines_in_session_log(dir.path()).size(), 5000u);

  // Once the console is read again, the lines it missed are counted and the next one comes whole.
  std::thread reader;
  std::string console;
  reader = std::thread([&] { console = probe.console_text(); });
  probe.send("lines 1");
  EXPECT_EQ(probe.answer(), "lines 1 done");
  probe.send("settle 10000");
  EXPECT_EQ(probe.answer(), "settled 1");
  int status = probe.finish();
  reader.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::regex whole_line(R"(\[probe\] n=\d+ x{80})");
  const std::regex dropped_note(
      R"(\[console\] (\d+) lines were not shown: the console was not taking output)");
  std::size_t shown = 0, dropped = 0;
  std::smatch match;
  std::istringstream lines(console);
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, whole_line)) {
      ++shown;
    } else if (std::regex_match(line, match, dropped_note)) {
      dropped += std::stoul(match[1]);
    } else {
      ADD_FAILURE() << "a line that is not whole: " << line.substr(0, 200);
    }
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(shown + dropped, 5001u);
}

}  // namespace
}  // namespace kestrel
