// The checks every speech-translation start configuration passes before anything else happens,
// and the values derived from a configuration that passed them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/ast/ast2_start_config.h"
#include "lib/result.h"

namespace kestrel {

// The language codes the service accepts.
inline constexpr std::array<std::string_view, 23> kAst2LanguageCodes = {
    "zh", "en", "de", "fr", "es", "id", "ja", "pt", "ko",     "tr",    "ms",  "nl",
    "ro", "pl", "cs", "ar", "th", "vi", "ru", "it", "yue-CN", "sh-CN", "zhen"};

// Nothing on success, else the first failing check's error text.
Status validate_ast2_start_config(const DoubaoAst2StartConfig& config);

// Only A-Z fold; other bytes compare exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

// The mode as the checks judge it: trimmed; "s2t" or "s2s" when it folds to one of them (so that
// the word the checks accepted is the word sent), "s2s" when absent, otherwise the trimmed word.
// Empty when the configuration's mode is blank.
std::string ast2_effective_mode(const DoubaoAst2StartConfig& config);

// The speaker id trimmed, or nullopt when absent or blank (voice clone mode).
std::optional<std::string> ast2_speaker(const DoubaoAst2StartConfig& config);

// Target audio: the trimmed format ("pcm" when absent or blank), its bit depth, the sample format
// the translated speech is expected in, and that format's fixed name.
std::string ast2_target_audio_format(const DoubaoAst2StartConfig& config);
std::uint32_t ast2_target_audio_rate(const DoubaoAst2StartConfig& config);
std::uint32_t ast2_target_audio_bits(const DoubaoAst2StartConfig& config);
std::string ast2_expected_payload_format(const DoubaoAst2StartConfig& config);
std::string ast2_playback_format_name(const DoubaoAst2StartConfig& config);

// The trimmed resource id, or the service's default when absent or blank.
std::string ast2_resource_id(const DoubaoAst2StartConfig& config);

}  // namespace kestrel
