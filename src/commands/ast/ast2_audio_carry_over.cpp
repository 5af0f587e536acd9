/*
 * Holds waiting audio in a deque, with a running byte total that must change with every chunk
 * added or removed: both ways of adding trim from the old end, and taking resets chunks, drop
 * counts and total together.
 */
#include "commands/ast/ast2_audio_carry_over.h"

namespace kestrel {
namespace {

constexpr std::uint64_t kBytesPerSecond = 32'000;  // 16 kHz, mono, 16-bit

}  // namespace

std::uint64_t ast2_pcm_ms(std::size_t bytes) { return bytes * 1000 / kBytesPerSecond; }

std::uint64_t Ast2CarriedAudio::carried_ms() const {
  std::uint64_t ms = 0;
  for (const auto& chunk : chunks) ms += ast2_pcm_ms(chunk.pcm.size());
  return ms;
}

// The limit is held in bytes, so trimming compares sizes without rounding: 1500 ms gives 48,000
// bytes.
Ast2AudioCarryOver::Ast2AudioCarryOver(std::chrono::milliseconds limit)
    : limit_bytes_(static_cast<std::uint64_t>(limit.count()) * kBytesPerSecond / 1000) {}

bool Ast2AudioCarryOver::keep(Ast2CarriedChunk chunk) {
  const bool dropped_before = kept_.dropped_chunks > 0;
  bytes_ += chunk.pcm.size();
  kept_.chunks.push_back(std::move(chunk));
  drop_past_limit();
  return !dropped_before && kept_.dropped_chunks > 0;
}

void Ast2AudioCarryOver::keep_older(std::vector<Ast2CarriedChunk> chunks) {
  // Walked from the newest back, since each push_front lands before the last: 1, 2 put before 3
  // gives 1, 2, 3.
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
    bytes_ += it->pcm.size();
    kept_.chunks.push_front(std::move(*it));
  }
  drop_past_limit();
}

Ast2CarriedAudio Ast2AudioCarryOver::take() {
  Ast2CarriedAudio taken = std::move(kept_);
  kept_ = Ast2CarriedAudio{};
  bytes_ = 0;
  return taken;
}

void Ast2AudioCarryOver::drop_past_limit() {
  while (bytes_ > limit_bytes_ && !kept_.chunks.empty()) {
    const std::size_t size = kept_.chunks.front().pcm.size();
    bytes_ -= size;
    kept_.dropped_chunks += 1;
    kept_.dropped_ms += ast2_pcm_ms(size);
    kept_.chunks.pop_front();
  }
}

}  // namespace kestrel
