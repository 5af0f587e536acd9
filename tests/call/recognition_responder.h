// The fake recognition service's side of a call: it listens to the audio of one connection, finds
// utterances by their energy, and answers as the streaming service does: while an utterance is
// voiced, partial results whose text is a growing prefix of the sentence, and when it ends one
// result whose utterance is definite with the whole sentence. Every sentence of a run is unique
// (unless the test restarts the numbering) and tells the side it came from: Chinese requests get
// "我方第{n}句话。", all others "Customer sentence number {n}.", numbered over the run per kind.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "call/utterance_detector.h"
#include "call/utterance_responder.h"
#include "fakes/fake_asr_service.h"

namespace kestrel::testing {

struct RecognizedUtterance {
  std::size_t connection = 0;
  std::string language;  // the request's audio language, as sent
  std::uint64_t number = 0;
  std::string text;
  std::uint64_t utterance_ms = 0;  // voiced audio heard
};

class RecognitionResponder {
 public:
  // `on_definite` runs right after an utterance's definite result is written.
  RecognitionResponder(std::size_t connection, std::shared_ptr<UtteranceBook> book,
                       std::function<void(const RecognizedUtterance&)> on_definite,
                       UtteranceTiming timing = {},
                       std::chrono::milliseconds partial_interval = std::chrono::milliseconds(400));

  // Every frame of the connection, the full client request first.
  std::vector<FakeReply> operator()(const FakeAsrFrame& frame);

  const std::string& language() const { return language_; }
  std::uint64_t partials_sent() const { return partials_sent_; }
  std::uint64_t definites_sent() const { return definites_sent_; }

  static std::string sentence(const std::string& language, std::uint64_t number);

 private:
  FakeReply result(const std::string& text, bool definite);

  std::size_t connection_;
  std::shared_ptr<UtteranceBook> book_;
  std::function<void(const RecognizedUtterance&)> on_definite_;
  UtteranceDetector detector_;
  std::chrono::milliseconds partial_interval_;
  std::string language_;
  bool full_text_ = false;    // the request asked for the whole text in every result
  std::string said_;          // the definite sentences of the connection so far
  std::uint64_t number_ = 0;  // of the utterance under way, once it is long enough to count
  std::string sentence_;
  std::size_t partials_ = 0;  // of the utterance under way
  std::chrono::steady_clock::time_point last_partial_;
  std::uint64_t audio_ms_ = 0;
  std::uint64_t start_ms_ = 0;
  std::uint64_t end_ms_ = 0;
  std::atomic<std::uint64_t> partials_sent_{0};
  std::atomic<std::uint64_t> definites_sent_{0};
};

}  // namespace kestrel::testing
