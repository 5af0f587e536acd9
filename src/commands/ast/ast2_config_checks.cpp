/*
 * Refuses a start configuration on the first rule it breaks and derives the mode, speaker, audio
 * format and resource id from it. Validation goes in a fixed order: route, language pair, playback
 * device, then the capture source the route needs. The language rules depend on the mode and on
 * whether a speaker is named, since that decides which targets are allowed. The derived values are
 * recomputed from the configuration on each call, so no state is kept between calls.
 */
#include "commands/ast/ast2_config_checks.h"

#include <algorithm>

namespace kestrel {
namespace {

// Works on plain byte ranges, so the locale has no effect and the bytes of multi-byte characters
// stay as they are.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string folded(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), fold);
  return out;
}

// Matches without regard to ASCII case, so "EN" is found under "en".
template <std::size_t N>
bool in_set(std::string_view code, const std::array<std::string_view, N>& set) {
  return std::any_of(set.begin(), set.end(),
                     [&](std::string_view member) { return ascii_iequals(member, code); });
}

// At least one side of a pair must be in this set: "de" to "en" passes, "de" to "fr" does not.
constexpr std::array<std::string_view, 3> kBridgeCodes = {"zh", "en", "zhen"};
constexpr std::array<std::string_view, 3> kSpeakerTargets = {"zh", "en", "zhen"};
constexpr std::array<std::string_view, 9> kVoiceCloneTargets = {"zh", "en", "de", "fr",  "es",
                                                                "id", "ja", "pt", "zhen"};

Status check_languages(const DoubaoAst2StartConfig& c) {
  const std::string source = trimmed(c.sourceLanguage);
  const std::string target = trimmed(c.targetLanguage);
  if (source.empty() || target.empty()) {
    return fail("AST2_LANGUAGE_MISSING|sourceLanguage and targetLanguage are required");
  }
  if (!in_set(source, kAst2LanguageCodes)) {
    return fail("AST2_LANGUAGE_UNSUPPORTED|source language `" + source +
                "` is not supported by Doubao AST2");
  }
  if (!in_set(target, kAst2LanguageCodes)) {
    return fail("AST2_LANGUAGE_UNSUPPORTED|target language `" + target +
                "` is not supported by Doubao AST2");
  }
  // The zhen rule compares exactly: "ZHEN" is an ordinary (bridge) code to it.
  if (source == "zhen" || target == "zhen") {
    // Returns before the mode and same-language checks; the last of them would otherwise refuse
    // this pair for having equal sides.
    if (source == "zhen" && target == "zhen") return {};
    return fail("AST2_LANGUAGE_ZHEN_PAIR|zhen mode requires both source and target to be zhen");
  }
  const bool bridged = in_set(source, kBridgeCodes) || in_set(target, kBridgeCodes);
  // Any word other than "s2t", a blank one included, is judged by the s2s rules below.
  std::string mode = folded(trimmed(c.mode.value_or("s2s")));
  if (mode == "s2t") {
    if (!bridged) {
      return fail("AST2_LANGUAGE_BRIDGE|at least one side must be zh, en, or zhen for s2t");
    }
  } else {
    // With "en" to "de", a configuration naming a speaker fails here, while one without a speaker
    // passes the wider voice clone set.
    if (ast2_speaker(c)) {
      if (!in_set(target, kSpeakerTargets)) {
        return fail("AST2_LANGUAGE_S2S_TARGET|target language `" + target +
                    "` must be zh, en, or zhen for s2s speaker mode");
      }
    } else if (!in_set(target, kVoiceCloneTargets)) {
      return fail("AST2_LANGUAGE_LANG8_TARGET|target language `" + target +
                  "` must be lang_8 for s2s voice clone mode");
    }
    if (!bridged) {
      return fail("AST2_LANGUAGE_BRIDGE|at least one side must be zh, en, or zhen for s2s");
    }
  }
  // Folds case, so "en" and "EN" count as the same language.
  if (ascii_iequals(source, target)) {
    return fail("AST2_LANGUAGE_SAME|source and target language must differ");
  }
  return {};
}

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal is given no end for `b` and would read past a
  // shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return fold(x) == fold(y); });
}

Status validate_ast2_start_config(const DoubaoAst2StartConfig& c) {
  // Compared exactly, without trimming or folding: "Uplink" is refused.
  if (c.route != "downlink" && c.route != "uplink") {
    return fail("AST2_ROUTE_INVALID|route must be downlink or uplink");
  }
  if (auto languages = check_languages(c); !languages) return languages;
  if (trimmed(c.playbackDeviceId).empty()) {
    return fail("AST2_PLAYBACK_DEVICE_MISSING|playbackDeviceId is required");
  }
  // Downlink accepts either source; for uplink a loopback device alone is not enough.
  if (c.route == "downlink") {
    if (!trimmed_nonblank(c.inputDeviceId) && !trimmed_nonblank(c.loopbackDeviceId)) {
      return fail("AST2_DOWNLINK_SOURCE_MISSING|inputDeviceId or loopbackDeviceId is required");
    }
  } else if (!trimmed_nonblank(c.inputDeviceId)) {
    return fail("AST2_UPLINK_SOURCE_MISSING|inputDeviceId is required");
  }
  return {};
}

std::string ast2_effective_mode(const DoubaoAst2StartConfig& c) {
  if (!c.mode) return "s2s";
  std::string mode = trimmed(*c.mode);
  std::string lower = folded(mode);
  if (lower == "s2t" || lower == "s2s") return lower;
  return mode;
}

std::optional<std::string> ast2_speaker(const DoubaoAst2StartConfig& c) {
  return trimmed_nonblank(c.speakerId);
}

std::string ast2_target_audio_format(const DoubaoAst2StartConfig& c) {
  return trimmed_nonblank(c.targetAudioFormat).value_or("pcm");
}

std::uint32_t ast2_target_audio_rate(const DoubaoAst2StartConfig& c) {
  return c.targetAudioRate.value_or(kAst2DefaultTargetRate);
}

// An absent rate is not equal to 16000, so it gives 32 bits. "pcm" at 16000 gives 16, "pcm" at
// 24000 gives 32, and "ogg_opus" gives 32 at any rate.
std::uint32_t ast2_target_audio_bits(const DoubaoAst2StartConfig& c) {
  return (ast2_target_audio_format(c) == "pcm" && c.targetAudioRate == 16000u) ? 16 : 32;
}

// Keeps in step with ast2_target_audio_bits: "pcm" at 16000 becomes "pcm_s16le", and "pcm" with
// another rate or none becomes "pcm_f32le".
std::string ast2_expected_payload_format(const DoubaoAst2StartConfig& c) {
  std::string format = ast2_target_audio_format(c);
  if (format == "pcm") return c.targetAudioRate == 16000u ? "pcm_s16le" : "pcm_f32le";
  // 32-bit samples are asked for whenever the rate is not 16 kHz, whatever the format's name says.
  if (format == "pcm_s16le") return "pcm_f32le";
  return format;
}

std::string ast2_playback_format_name(const DoubaoAst2StartConfig& c) {
  std::string expected = ast2_expected_payload_format(c);
  if (expected == "ogg_opus" || expected == "pcm_f32le" || expected == "pcm_s16le") return expected;
  return "unknown";
}

std::string ast2_resource_id(const DoubaoAst2StartConfig& c) {
  return trimmed_nonblank(c.resourceId).value_or(std::string(kAst2DefaultResourceId));
}

}  // namespace kestrel
