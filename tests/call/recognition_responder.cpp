/*
 * Turns the frames of one connection into recognition results. The request frame sets the language
 * and the result style; each audio frame then advances a millisecond clock and goes to the
 * detector, whose step decides between a partial result, a definite one or none. Utterance state
 * carries over between frames, so they must arrive in order, and the shared book keeps numbers
 * unique across connections.
 */
#include "call/recognition_responder.h"

#include <nlohmann/json.hpp>

namespace kestrel::testing {

namespace {

constexpr int kFullRequest = 1, kAudioOnly = 2;

// The first `count` code points of UTF-8 text.
std::string first_code_points(const std::string& text, std::size_t count) {
  // Each round steps over a lead byte and its continuation bytes, so the cut never splits a
  // character; text shorter than `count` comes back whole.
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

std::size_t code_points(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

RecognitionResponder::RecognitionResponder(
    std::size_t connection, std::shared_ptr<UtteranceBook> book,
    std::function<void(const RecognizedUtterance&)> on_definite, UtteranceTiming timing,
    std::chrono::milliseconds partial_interval)
    : connection_(connection),
      book_(std::move(book)),
      on_definite_(std::move(on_definite)),
      detector_(timing),
      partial_interval_(partial_interval) {}

std::string RecognitionResponder::sentence(const std::string& language, std::uint64_t number) {
  if (language.rfind("zh", 0) == 0) return "我方第" + std::to_string(number) + "句话。";
  return "Customer sentence number " + std::to_string(number) + ".";
}

FakeReply RecognitionResponder::result(const std::string& text, bool definite) {
  fake_asr::Utterance utterance{text, definite, static_cast<long>(start_ms_),
                                static_cast<long>(end_ms_)};
  // "full" results carry the connection's whole text so far, "single" ones the sentence alone;
  // either way the utterance list holds the current sentence only.
  std::string bytes = fake_asr::result(full_text_ ? said_ + text : text, {utterance}).bytes;
  return {std::move(bytes), {}};
}

std::vector<FakeReply> RecognitionResponder::operator()(const FakeAsrFrame& frame) {
  if (frame.message_type == kFullRequest) {
    const auto request = nlohmann::json::parse(frame.payload, nullptr, false);
    // Unparsable JSON arrives here as a discarded value rather than an exception, and the earlier
    // settings stay in place.
    if (!request.is_object()) return {};
    const auto language = request.value("/audio/language"_json_pointer, nlohmann::json(""));
    language_ = language.is_string() ? language.get<std::string>() : "";
    const auto type = request.value("/request/result_type"_json_pointer, nlohmann::json(""));
    full_text_ = type == "full";
    return {};
  }
  if (frame.message_type != kAudioOnly) return {};

  // 32 bytes count as one millisecond, so a 3200-byte frame is 100 ms; a remainder below 32 bytes
  // is dropped.
  const std::uint64_t chunk_ms = frame.payload.size() / 32;
  const std::uint64_t chunk_start = audio_ms_;
  audio_ms_ += chunk_ms;
  const auto step = detector_.push(frame.payload);
  std::vector<FakeReply> out;
  if (step == UtteranceDetector::Step::voiced) {
    // The voiced total equals this chunk alone just when nothing voiced came before it, which
    // marks the utterance's start.
    if (detector_.voiced_ms() == chunk_ms) start_ms_ = chunk_start;
    end_ms_ = audio_ms_;
    // An utterance takes its number once it is long enough not to be noise, so that numbers run
    // without gaps.
    if (number_ == 0 && detector_.voiced_ms() >= detector_.timing().min_voiced_ms) {
      number_ = book_->next_number("recognition", language_.rfind("zh", 0) == 0 ? "zh" : "other");
      sentence_ = sentence(language_, number_);
      partials_ = 0;
    }
    const auto now = std::chrono::steady_clock::now();
    // The first partial skips the interval check and goes out at once.
    if (number_ != 0 && (partials_ == 0 || now - last_partial_ >= partial_interval_)) {
      ++partials_;
      last_partial_ = now;
      // Never the whole sentence: only the definite result carries it.
      const std::size_t shown =
          std::min(partials_ * 3, code_points(sentence_) > 1 ? code_points(sentence_) - 1 : 1);
      out.push_back(result(first_code_points(sentence_, shown), false));
      out.back().on_sent = [this] { ++partials_sent_; };
    }
    return out;
  }
  if (step != UtteranceDetector::Step::ended) return out;
  // Copied now because the number and sentence are cleared below, before the reply has been sent
  // and the callback runs.
  RecognizedUtterance recognized{connection_, language_, number_, sentence_, detector_.voiced_ms()};
  out.push_back(result(sentence_, true));
  // Added only after the result is built, or a "full" result would hold this sentence twice.
  said_ += sentence_;
  out.back().on_sent = [this, recognized] {
    ++definites_sent_;
    if (on_definite_) on_definite_(recognized);
  };
  number_ = 0;
  sentence_.clear();
  return out;
}

}  // namespace kestrel::testing
