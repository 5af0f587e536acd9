/*
 * Turns the requests of one connection into the replies of a scripted translation service. The
 * start request stores the languages, mode and audio format that later answers are built from, so
 * it has to come before the audio. Audio goes through the detector, and the chunk that ends an
 * utterance yields the whole batch of replies at once: subtitles and, where the session asks for
 * it, a tone cut into chunks. Numbers come from a book that connections can share, guarded by its
 * own mutex.
 */
#include "call/utterance_responder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kestrel::testing {

namespace {

constexpr int kSourceStart = 650, kSourceResponse = 651, kSourceEnd = 652;
constexpr int kTranslationStart = 653, kTranslationResponse = 654, kTranslationEnd = 655;
constexpr int kSentenceStart = 350, kSentenceEnd = 351, kSpeech = 352;
constexpr int kSessionFinished = 152;
constexpr int kStartSession = 100, kAudio = 200, kFinishSession = 102;
constexpr std::uint64_t kSpeechChunkMs = 100;

ast2::TranslateResponse response(int event, std::string text = {}) {
  ast2::TranslateResponse r;
  r.set_event(event);
  r.set_text(std::move(text));
  return r;
}

std::string sentence(const std::string& language, bool translated, std::uint64_t n) {
  const std::string number = std::to_string(n);
  // Searching backwards from position 0 is a prefix test, so "zh-CN" counts as Chinese too.
  if (language.rfind("zh", 0) == 0) return (translated ? "译文第" : "原话第") + number + "句";
  if (language.rfind("en", 0) == 0) {
    return (translated ? "translated sentence " : "spoken sentence ") + number;
  }
  return language + (translated ? " translated " : " spoken ") + number;
}

}  // namespace

std::uint64_t UtteranceBook::next_number(const std::string& source, const std::string& target) {
  std::lock_guard lock(mutex_);
  // A new pair starts at 0 and is raised before it is returned, so its first utterance gets 1;
  // zh>en and en>zh count separately.
  return ++counters_[source + ">" + target];
}

void UtteranceBook::restart() {
  std::lock_guard lock(mutex_);
  counters_.clear();
}

UtteranceResponder::UtteranceResponder(std::size_t connection, std::shared_ptr<UtteranceBook> book,
                                       std::function<void(const UtteranceAnswer&)> on_answer,
                                       UtteranceTiming timing)
    : connection_(connection),
      book_(std::move(book)),
      on_answer_(std::move(on_answer)),
      detector_(timing) {}

double UtteranceResponder::speech_frequency(const std::string& language) {
  if (language.rfind("zh", 0) == 0) return 600.0;
  if (language.rfind("en", 0) == 0) return 900.0;
  return 750.0;
}

std::uint64_t UtteranceResponder::speech_length_ms(std::uint64_t number) {
  // Cycles through three lengths: number 1 gives 800 ms, 2 gives 1100, 3 gives 500, and 4 gives
  // 800 again.
  return 500 + (number % 3) * 300;
}

std::vector<ast2::TranslateResponse> UtteranceResponder::operator()(
    const ast2::Ast2Request& request) {
  if (request.event() == kStartSession) {
    source_language_ = request.request().source_language();
    target_language_ = request.request().target_language();
    mode_ = request.request().mode();
    // A rate of 0 or less falls back to 24000, while the bits are kept as sent; answer() sends
    // speech only for 16 or 32.
    target_rate_ = request.target_audio().rate() > 0 ? request.target_audio().rate() : 24000;
    target_bits_ = request.target_audio().bits();
    return {};
  }
  if (request.event() == kFinishSession) {
    std::vector<ast2::TranslateResponse> out;
    // The closing sentence takes the next number and is reported through on_answer_ like any
    // other, though no utterance had to end for it. The finished event is added after it and stays
    // last.
    if (closing_words_) out = answer(false);
    out.push_back(response(kSessionFinished));
    return out;
  }
  if (request.event() != kAudio) return {};

  // The captured chunk is 16-bit little-endian PCM at 16 kHz.
  if (detector_.push(request.source_audio().binary_data()) != UtteranceDetector::Step::ended) {
    return {};
  }
  return answer();
}

std::vector<ast2::TranslateResponse> UtteranceResponder::answer(bool spoken) {
  UtteranceAnswer a;
  a.connection = connection_;
  a.source_language = source_language_;
  a.target_language = target_language_;
  a.number = book_->next_number(source_language_, target_language_);
  a.source_text = sentence(source_language_, false, a.number);
  a.translation_text = sentence(target_language_, true, a.number);
  // Still the total of the utterance that just ended, because the detector clears it only on the
  // next push.
  a.utterance_ms = detector_.voiced_ms();

  // Subtitles arrive in pieces, as the service streams them: the first word, then the sentence.
  const auto first_word = [](const std::string& text) { return text.substr(0, text.find(' ')); };
  // Without a space, find gives npos and substr keeps the whole text, so a Chinese sentence is
  // complete from its first reply on.
  std::vector<ast2::TranslateResponse> out = {
      response(kSourceStart, first_word(a.source_text)),
      response(kSourceResponse, a.source_text),
      response(kSourceEnd, a.source_text),
      response(kTranslationStart, first_word(a.translation_text)),
      response(kTranslationResponse, a.translation_text),
      response(kTranslationEnd, a.translation_text),
  };
  // When this is skipped, speech_ms stays 0 and speech_format empty, which marks the answer as
  // subtitles only.
  if (spoken && mode_ == "s2s" && (target_bits_ == 32 || target_bits_ == 16)) {
    a.speech_ms = speech_length_ms(a.number);
    a.frequency_hz = speech_frequency(target_language_);
    a.speech_format = target_bits_ == 32 ? "pcm_f32le" : "pcm_s16le";
    out.push_back(response(kSentenceStart));
    const std::string speech = tone_pcm(a.frequency_hz, a.speech_ms, target_rate_, target_bits_);
    // At 24000 Hz and 32 bits this is 2400 frames of 4 bytes, 9600 bytes, so 800 ms of speech
    // makes 8 chunks. Multiplying by the sample width last keeps each cut on a sample boundary.
    const std::size_t chunk_bytes =
        static_cast<std::size_t>(target_rate_) * kSpeechChunkMs / 1000 * (target_bits_ / 8);
    for (std::size_t at = 0; at < speech.size(); at += chunk_bytes) {
      auto r = response(kSpeech);
      r.set_data(speech.substr(at, chunk_bytes));
      out.push_back(std::move(r));
    }
    out.push_back(response(kSentenceEnd));
  }
  if (on_answer_) on_answer_(a);
  return out;
}

std::string tone_pcm(double frequency_hz, std::uint64_t length_ms, int sample_rate, int bits) {
  const std::size_t frames = static_cast<std::size_t>(length_ms * sample_rate / 1000);
  const std::size_t width = bits == 32 ? 4 : 2;
  std::string out(frames * width, '\0');
  for (std::size_t i = 0; i < frames; ++i) {
    const double value = 0.25 * std::sin(2 * M_PI * frequency_hz * static_cast<double>(i) /
                                         static_cast<double>(sample_rate));
    if (width == 4) {
      const float f = static_cast<float>(value);
      std::memcpy(&out[i * 4], &f, 4);
    } else {
      // The quarter-scale tone peaks at 0.25 * 32767 = 8191.75, which rounds to 8192 and stays
      // well inside 16 bits.
      const auto s = static_cast<std::int16_t>(std::lround(value * 32767));
      std::memcpy(&out[i * 2], &s, 2);
    }
  }
  return out;
}

}  // namespace kestrel::testing
