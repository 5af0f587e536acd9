/*
 * Answers the client frames of one synthesis connection: each call takes a frame and returns the
 * replies to write, in order. A session's text gathers in the last entry of `sessions_`, and
 * finishing the session turns it into a tone cut into chunks, whose on_sent callbacks stamp the
 * times and report the speech. A session must be started before text or its finish is accepted.
 * The mutex covers `sessions_` alone, so frames must be handed over one at a time, while
 * sessions() may be called from other threads.
 */
#include "call/synthesis_responder.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "call/utterance_responder.h"

namespace kestrel::testing {

namespace {

constexpr std::uint32_t kStartConnection = 1, kFinishConnection = 2, kStartSession = 100,
                        kFinishSession = 102, kTaskRequest = 200;
constexpr std::uint32_t kConnectionStarted = 50, kConnectionFinished = 52, kSessionStarted = 150,
                        kSessionFinished = 152;
constexpr std::uint64_t kChunkMs = 40;

// Malformed JSON gives a discarded value instead of an exception. That, like a payload that is not
// an object, becomes an empty object, so callers fall back to their defaults.
nlohmann::json parse(const std::string& payload) {
  auto json = nlohmann::json::parse(payload, nullptr, false);
  return json.is_object() ? json : nlohmann::json::object();
}

}  // namespace

WallMicros wall_micros_now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SynthesisResponder::SynthesisResponder(std::size_t connection,
                                       std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                       std::function<void(const SynthesizedSpeech&)> on_spoken,
                                       std::function<void(const std::string&)> on_violation)
    : connection_(connection),
      counter_(std::move(counter)),
      on_spoken_(std::move(on_spoken)),
      on_violation_(std::move(on_violation)) {}

bool SynthesisResponder::has_cjk(const std::string& utf8) {
  for (std::size_t at = 0; at < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[at]);
    // The lead byte gives the length, and the mask keeps its payload bits. For E4 BD A0 the length
    // is 3 and the mask 0x0F: 4, then 0x13D, then 0x4F60, an ideograph.
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    // The second condition stops at the end of the string when the last character is cut short.
    for (int i = 1; i < length && at + i < utf8.size(); ++i) {
      cp = cp << 6 | (static_cast<unsigned char>(utf8[at + i]) & 0x3F);
    }
    at += length;
    const bool ideograph = (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
                           (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x3134F);
    const bool kana = cp >= 0x3040 && cp <= 0x30FF;
    const bool hangul = cp >= 0xAC00 && cp <= 0xD7AF;
    if (ideograph || kana || hangul) return true;
  }
  return false;
}

std::vector<SynthesisSession> SynthesisResponder::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

std::vector<FakeReply> SynthesisResponder::operator()(const FakeTtsClientFrame& frame) {
  switch (frame.event) {
    case kStartConnection:
      return {{fake_tts::full(kConnectionStarted, "{}"), {}}};
    case kStartSession: {
      const auto payload = parse(frame.payload);
      const auto params = payload.value("req_params", nlohmann::json::object());
      const auto audio = params.value("audio_params", nlohmann::json::object());
      const std::string format = audio.value("format", "pcm");
      if (format != "pcm") on_violation_("audio format " + format + " is not served; sending pcm");
      sample_rate_ = audio.value("sample_rate", 24000);
      // A rate of zero would make the chunk size in speak() zero, and its loop would never
      // advance.
      if (sample_rate_ <= 0) sample_rate_ = 24000;
      {
        std::lock_guard lock(mutex_);
        // Adding the entry before `in_session_` is set ensures that sessions_.back() exists
        // whenever text or a finish is accepted.
        sessions_.push_back({params.value("speaker", ""), "", 0});
      }
      in_session_ = true;
      return {{fake_tts::full(kSessionStarted, "{}"), {}}};
    }
    case kTaskRequest: {
      if (!in_session_) {
        on_violation_("task text outside a session");
        return {};
      }
      const auto payload = parse(frame.payload);
      const std::string text =
          payload.value("req_params", nlohmann::json::object()).value("text", "");
      std::lock_guard lock(mutex_);
      // Zero means no text yet, so only the first piece sets the time; later pieces are appended
      // to the text.
      if (sessions_.back().request_at_us == 0) sessions_.back().request_at_us = wall_micros_now();
      sessions_.back().text += text;
      return {};
    }
    case kFinishSession:
      if (!in_session_) {
        on_violation_("session finished without a session");
        return {};
      }
      in_session_ = false;
      return speak();
    case kFinishConnection:
      return {{fake_tts::full(kConnectionFinished, "{}"), {}}};
    default:
      on_violation_("unknown client event " + std::to_string(frame.event));
      return {};
  }
}

std::vector<FakeReply> SynthesisResponder::speak() {
  // Shared because the on_sent callbacks fill it in after this function has returned.
  auto spoken = std::make_shared<SynthesizedSpeech>();
  spoken->connection = connection_;
  {
    std::lock_guard lock(mutex_);
    spoken->session = sessions_.back();
  }
  // The counter is shared by the run's connections and incremented first, so k starts at 1:
  // lengths go 750, 900, 1050, 600 ms and repeat.
  const std::uint64_t k = ++*counter_;
  spoken->frequency_hz = has_cjk(spoken->session.text) ? 700.0 : 1100.0;
  spoken->speech_ms = speech_length_ms(k);
  const std::string pcm = tone_pcm(spoken->frequency_hz, spoken->speech_ms, sample_rate_, 16);
  // At 24 kHz this is 960 samples, 1920 bytes. Doubling last keeps the size even, so no sample is
  // split; 750 ms gives 18 full chunks and one of 1440 bytes.
  const std::size_t chunk = static_cast<std::size_t>(sample_rate_) * kChunkMs / 1000 * 2;
  std::vector<FakeReply> out;
  for (std::size_t at = 0; at < pcm.size(); at += chunk) {
    out.push_back({fake_tts::audio(pcm.substr(at, chunk)), {}});
  }
  out.front().on_sent = [spoken] { spoken->first_audio_sent_at_us = wall_micros_now(); };
  auto on_spoken = on_spoken_;
  // With a single chunk, front and back are the same reply and this replaces the callback above,
  // so it must stamp the first time too. `on_spoken` is captured as a copy, leaving the callback
  // independent of the responder.
  out.back().on_sent = [spoken, on_spoken, only = out.size() == 1] {
    const WallMicros now = wall_micros_now();
    if (only) spoken->first_audio_sent_at_us = now;
    spoken->last_audio_sent_at_us = now;
    if (on_spoken) on_spoken(*spoken);
  };
  // Added only now, because out.back() above had to be the last audio frame.
  out.push_back({fake_tts::full(kSessionFinished, "{}"), {}});
  return out;
}

}  // namespace kestrel::testing
