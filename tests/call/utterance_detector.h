// Where a speaker starts and stops talking in 16 kHz, 16-bit mono PCM, by the audio's energy
// alone: a chunk whose peak reaches the voice level carries speech, and enough silence after
// enough speech ends an utterance. Shorter bursts are noise and are forgotten.
#pragma once

#include <cstdint>
#include <string>

namespace kestrel::testing {

struct UtteranceTiming {
  int voice_peak = 1500;               // a chunk whose 16-bit peak reaches this carries speech
  std::uint64_t end_silence_ms = 700;  // this much silence after speech ends the utterance
  std::uint64_t min_voiced_ms = 300;   // shorter bursts are noise, not an utterance
};

class UtteranceDetector {
 public:
  enum class Step {
    quiet,    // no utterance under way
    voiced,   // this chunk carries speech
    silence,  // a pause inside an utterance, not yet long enough to end it
    ended,    // this chunk's silence ended an utterance of voiced_ms()
  };

  explicit UtteranceDetector(UtteranceTiming timing = {}) : timing_(timing) {}

  // The next chunk, little-endian samples; its length gives its duration.
  Step push(const std::string& pcm);
  // Speech heard in the utterance under way, or in the one that just ended.
  std::uint64_t voiced_ms() const { return voiced_ms_; }
  const UtteranceTiming& timing() const { return timing_; }

 private:
  UtteranceTiming timing_;
  bool in_utterance_ = false;
  bool just_ended_ = false;
  std::uint64_t voiced_ms_ = 0;
  std::uint64_t silence_ms_ = 0;
};

// The highest absolute sample of little-endian 16-bit PCM.
int pcm_peak(const std::string& pcm);

}  // namespace kestrel::testing
