// The fake service's side of a call: it listens to the audio of one connection, finds where a
// speaker starts and stops talking by the audio's energy, and answers every finished utterance
// like the real service does: source subtitles, translated subtitles and (for a spoken target)
// translated speech, here a pure tone whose frequency names the target language and whose length
// the answer reports, so that a recording of the output device can be checked against it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "call/utterance_detector.h"
#include "commands/ast/ast2.pb.h"

namespace kestrel::testing {

// One answered utterance, as the driver reports it.
struct UtteranceAnswer {
  std::size_t connection = 0;
  std::string source_language;
  std::string target_language;
  std::uint64_t number = 0;  // per language pair, counted over the whole run
  std::string source_text;
  std::string translation_text;
  std::uint64_t utterance_ms = 0;  // voiced audio received
  std::uint64_t speech_ms = 0;     // translated speech sent; 0 for a subtitle-only target
  double frequency_hz = 0;
  std::string speech_format;  // "pcm_f32le", "pcm_s16le" or empty
};

// Shared by every connection of a run, so that utterances are numbered over renewals and
// reconnects and every subtitle text of a call is unique.
class UtteranceBook {
 public:
  std::uint64_t next_number(const std::string& source, const std::string& target);
  // Every kind counts from 1 again.
  void restart();

 private:
  std::mutex mutex_;
  std::map<std::string, std::uint64_t> counters_;
};

class UtteranceResponder {
 public:
  UtteranceResponder(std::size_t connection, std::shared_ptr<UtteranceBook> book,
                     std::function<void(const UtteranceAnswer&)> on_answer,
                     UtteranceTiming timing = {});

  // With closing words, FinishSession is answered with one more sentence (its subtitles only)
  // before SessionFinished: what a service says while the client is letting the transport go.
  void say_closing_words() { closing_words_ = true; }

  // Every request of the connection, in order; answers what the service sends back.
  std::vector<ast2::TranslateResponse> operator()(const ast2::Ast2Request& request);

  // Frequency of the translated speech into `language` (distinct from the 440 Hz test tone).
  static double speech_frequency(const std::string& language);
  // Speech length of the n-th answer: varies, so that lengths are checked and not assumed.
  static std::uint64_t speech_length_ms(std::uint64_t number);

 private:
  std::vector<ast2::TranslateResponse> answer(bool spoken = true);

  std::size_t connection_;
  std::shared_ptr<UtteranceBook> book_;
  std::function<void(const UtteranceAnswer&)> on_answer_;
  UtteranceDetector detector_;
  std::string source_language_;
  std::string target_language_;
  std::string mode_;
  int target_rate_ = 24000;
  int target_bits_ = 0;
  bool closing_words_ = false;
};

// PCM of a pure tone, mono, little-endian, 32-bit float or 16-bit integer.
std::string tone_pcm(double frequency_hz, std::uint64_t length_ms, int sample_rate, int bits);

}  // namespace kestrel::testing
