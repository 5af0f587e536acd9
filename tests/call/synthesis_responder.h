// The fake synthesis service's side of a call: it follows the bidirectional protocol of one
// connection (connection and session started, text taken, session and connection finished) and
// speaks each session's text as a pure tone in the requested format and rate: 700 Hz when the
// text holds a CJK character, 1100 Hz otherwise, 600 + 150 * (k mod 4) ms long for the k-th
// utterance of the run, in chunks of 40 ms.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_tts_service.h"

namespace kestrel::testing {

using WallMicros = std::int64_t;  // microseconds since the Unix epoch
WallMicros wall_micros_now();

struct SynthesisSession {
  std::string speaker;
  std::string text;
  WallMicros request_at_us = 0;  // when the first text of the session arrived
};

struct SynthesizedSpeech {
  std::size_t connection = 0;
  SynthesisSession session;
  double frequency_hz = 0;
  std::uint64_t speech_ms = 0;
  WallMicros first_audio_sent_at_us = 0;
  WallMicros last_audio_sent_at_us = 0;
};

class SynthesisResponder {
 public:
  // `counter` numbers the utterances of the whole run; `on_spoken` runs once a session's last
  // audio frame is written; `on_violation` gets what the fake cannot honour.
  SynthesisResponder(std::size_t connection, std::shared_ptr<std::atomic<std::uint64_t>> counter,
                     std::function<void(const SynthesizedSpeech&)> on_spoken,
                     std::function<void(const std::string&)> on_violation);

  std::vector<FakeReply> operator()(const FakeTtsClientFrame& frame);

  // The sessions so far, the one under way last; safe from any thread.
  std::vector<SynthesisSession> sessions() const;

  static bool has_cjk(const std::string& utf8);
  static std::uint64_t speech_length_ms(std::uint64_t k) { return 600 + 150 * (k % 4); }

 private:
  std::vector<FakeReply> speak();

  std::size_t connection_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
  std::function<void(const SynthesizedSpeech&)> on_spoken_;
  std::function<void(const std::string&)> on_violation_;
  int sample_rate_ = 24000;
  bool in_session_ = false;
  mutable std::mutex mutex_;
  std::vector<SynthesisSession> sessions_;
};

}  // namespace kestrel::testing
