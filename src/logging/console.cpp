#include "logging/console.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace kestrel {

namespace {

// Enough for a burst of session lines while a terminal is scrolled back; bounded in bytes too,
// since one line may carry a long subtitle.
constexpr std::size_t kQueuedLinesLimit = 2048;
constexpr std::size_t kQueuedBytesLimit = 1u << 20;

struct QueuedLine {
  int fd;
  std::string text;  // with its line feed
};

struct ConsoleQueue {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable settled;
  std::deque<QueuedLine> lines;
  std::size_t bytes = 0;
  std::uint64_t dropped = 0;
  bool writing = false;
};

// Never destroyed: the writer thread may still be inside a write when the process ends.
ConsoleQueue& console_queue() {
  static auto* queue = new ConsoleQueue();
  return *queue;
}

// The whole of `text`, waiting as long as the console needs. A console that is gone (a closed pipe,
// a revoked terminal) loses the line.
void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd ready{fd, POLLOUT, 0};
      ::poll(&ready, 1, -1);
    } else if (errno != EINTR) {
      return;
    }
  }
}

void writer_loop() {
  // A closed pipe must cost this thread a line, never the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  ConsoleQueue& queue = console_queue();
  std::unique_lock lock(queue.mutex);
  for (;;) {
    queue.wake.wait(lock, [&] { return !queue.lines.empty(); });
    QueuedLine line = std::move(queue.lines.front());
    queue.lines.pop_front();
    queue.bytes -= line.text.size();
    std::uint64_t dropped = std::exchange(queue.dropped, 0);
    queue.writing = true;
    lock.unlock();
    if (dropped > 0) {
      write_all(STDERR_FILENO,
                fmt::format("[console] {} lines were not shown: the console was not taking output\n",
                            dropped));
    }
    write_all(line.fd, line.text);
    lock.lock();
    queue.writing = false;
    if (queue.lines.empty()) queue.settled.notify_all();
  }
}

void start_writer_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      std::thread(writer_loop).detach();
    } catch (const std::system_error&) {
      // No thread: lines stay queued up to the bound and are dropped beyond it.
    }
  });
}

}  // namespace

std::string escape_control_characters(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 8);
  for (std::size_t i = 0; i < line.size(); ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < line.size() &&
               (static_cast<unsigned char>(line[i + 1]) & 0xE0) == 0x80) {
      // U+0080 to U+009F, encoded C2 80 to C2 9F.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(line[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void write_console_line(ConsoleStream stream, std::string_view line) {
  QueuedLine queued{stream == ConsoleStream::output ? STDOUT_FILENO : STDERR_FILENO,
                    escape_control_characters(line) + '\n'};
  start_writer_once();
  ConsoleQueue& queue = console_queue();
  {
    std::lock_guard lock(queue.mutex);
    if (queue.lines.size() >= kQueuedLinesLimit ||
        queue.bytes + queued.text.size() > kQueuedBytesLimit) {
      ++queue.dropped;
      return;
    }
    queue.bytes += queued.text.size();
    queue.lines.push_back(std::move(queued));
  }
  queue.wake.notify_one();
}

bool wait_console_written(std::chrono::milliseconds within) {
  ConsoleQueue& queue = console_queue();
  std::unique_lock lock(queue.mutex);
  return queue.settled.wait_for(lock, within,
                                [&] { return queue.lines.empty() && !queue.writing; });
}

}  // namespace kestrel
