// A valid speech request for one route, as the page's speech bridge sends it; tests change one
// field at a time to show which check catches it.
#pragma once

#include <cstdlib>
#include <string>

#include "lib/json.h"

namespace kestrel::testing {

inline Json stable_translation_json(const std::string& route) {
  return Json{{"type", "stable.translation"},
              {"route", route},
              {"sourceText", "你好"},
              {"translatedText", "Hello there"},
              {"sourceOrigin", "stable_utterance"},
              {"utteranceKey", "utt-1"},
              {"startTime", 100},
              {"endTime", 900}};
}

inline Json voice_profile_json(const std::string& route, Json device = "speaker-1") {
  return Json{{"route", route},
              {"targetLanguage", "en-US"},
              {"playbackDeviceId", std::move(device)},
              {"selectedVoice", "default_voice"},
              {"defaultSpeakerId", "speaker-default"},
              {"cloneStatus", nullptr},
              {"voiceCloneConsentConfirmed", false},
              {"clonedVoiceId", nullptr}};
}

inline Json tts_request_json(const std::string& route, Json device = "speaker-1") {
  return Json{{"stableTranslation", stable_translation_json(route)},
              {"generationToken", "tts:utt-1:0000"},
              {"targetLanguage", "en-US"},
              {"voiceProfile", voice_profile_json(route, std::move(device))}};
}

// Sets (or clears) TTS_API_KEY for one test and restores it afterwards.
class ScopedTtsKey {
 public:
  explicit ScopedTtsKey(const char* value) {
    if (const char* old = std::getenv("TTS_API_KEY")) saved_ = old, had_ = true;
    if (value) {
      setenv("TTS_API_KEY", value, 1);
    } else {
      unsetenv("TTS_API_KEY");
    }
  }
  ~ScopedTtsKey() {
    if (had_) {
      setenv("TTS_API_KEY", saved_.c_str(), 1);
    } else {
      unsetenv("TTS_API_KEY");
    }
  }

 private:
  std::string saved_;
  bool had_ = false;
};

}  // namespace kestrel::testing
