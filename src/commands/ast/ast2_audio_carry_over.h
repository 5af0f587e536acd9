// Captured audio that finds no open transport, because a renewal or a reconnect is under way,
// waits here for the next transport instead of being lost: a speaker does not pause for our
// connection. The wait is bounded by a duration of audio; past it the oldest chunk goes, counted,
// because the service would answer audio that old too late to be of use.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace kestrel {

struct Ast2CarriedChunk {
  std::vector<std::uint8_t> pcm;  // 16 kHz mono 16-bit, as captured
  std::uint64_t captured_at_ms = 0;
  bool reported = false;  // the page has already heard of it as sent
};

// What a new transport takes: the chunks in capture order, and what the bound let go meanwhile.
struct Ast2CarriedAudio {
  std::deque<Ast2CarriedChunk> chunks;
  std::size_t dropped_chunks = 0;
  std::uint64_t dropped_ms = 0;

  std::uint64_t carried_ms() const;
};

class Ast2AudioCarryOver {
 public:
  explicit Ast2AudioCarryOver(std::chrono::milliseconds limit);

  // Held by the capture thread while it offers a chunk to the current transport's queue and,
  // refused, keeps it here; and by the session task while a new transport takes what is kept and
  // becomes the current one. Each happens wholly before or after the other, so that no chunk is
  // kept after the next transport has taken the rest (it would wait, out of order, for the one
  // after).
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  // Under lock(): keeps a newer chunk, dropping the oldest past the limit. True when this drop
  // is the first since the last take, so that the log hears of a full store once per gap.
  bool keep(Ast2CarriedChunk chunk);
  // Under lock(): chunks older than every kept one (the unsent rest of an ended transport's
  // queue) go in front.
  void keep_older(std::vector<Ast2CarriedChunk> chunks);
  // Under lock(): everything kept, and the counts since the last take; the store starts empty.
  Ast2CarriedAudio take();

 private:
  void drop_past_limit();

  std::mutex mutex_;
  const std::uint64_t limit_bytes_;
  std::uint64_t bytes_ = 0;
  Ast2CarriedAudio kept_;
};

// The milliseconds of audio in `bytes` of 16 kHz mono 16-bit PCM.
std::uint64_t ast2_pcm_ms(std::size_t bytes);

}  // namespace kestrel
