/*
 * Classifies PCM chunks by their peak and adds up voiced and silent time until a pause closes the
 * utterance, with all state held between push calls.
 */
#include "call/utterance_detector.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kestrel::testing {

int pcm_peak(const std::string& pcm) {
  int peak = 0;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    std::int16_t sample;
    std::memcpy(&sample, pcm.data() + i, 2);
    // Widening to int first lets -32768 give 32768.
    peak = std::max(peak, std::abs(static_cast<int>(sample)));
  }
  return peak;
}

UtteranceDetector::Step UtteranceDetector::push(const std::string& pcm) {
  // The total outlives the ended step so that the caller can read voiced_ms(); the next chunk
  // clears it.
  if (just_ended_) {
    just_ended_ = false;
    voiced_ms_ = 0;
  }
  // 16 samples of 2 bytes make 32 bytes per millisecond.
  const std::uint64_t chunk_ms = pcm.size() / 32;
  if (pcm_peak(pcm) >= timing_.voice_peak) {
    in_utterance_ = true;
    voiced_ms_ += chunk_ms;
    silence_ms_ = 0;
    return Step::voiced;
  }
  if (!in_utterance_) return Step::quiet;
  silence_ms_ += chunk_ms;
  if (silence_ms_ < timing_.end_silence_ms) return Step::silence;
  in_utterance_ = false;
  silence_ms_ = 0;
  if (voiced_ms_ < timing_.min_voiced_ms) {
    voiced_ms_ = 0;
    return Step::quiet;
  }
  just_ended_ = true;
  return Step::ended;
}

}  // namespace kestrel::testing
