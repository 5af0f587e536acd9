// Streamed subtitle pieces merged into whole sentences. The service sends each sentence as a start,
// any number of responses and an end; a response may repeat the sentence so far, revise it, or add
// only a new piece. Every event carries the whole sentence so far, and the end's text is cleaned
// of the repetitions that streaming produces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrel {

enum class SubtitlePhase { start, response, end };

// One stream's running sentence (source or translation).
struct SubtitleAccumulator {
  std::string text;
  std::uint64_t segment_index = 0;  // the first segment is 1
  bool active = false;

  // A new transport abandons the running sentence but keeps counting segments, so that segment
  // numbers never repeat within one session.
  void reset_for_new_transport() {
    text.clear();
    active = false;
  }
};

struct MergedSubtitle {
  std::string text;
  std::uint64_t segment_index = 0;
};

std::optional<MergedSubtitle> merge_ast2_subtitle(SubtitleAccumulator& accumulator,
                                                  SubtitlePhase phase, std::string_view piece);

// A new transport (a renewal or a reconnect) abandons both running sentences and numbers its
// first sentence one past the highest segment either stream has used. The page pairs a sentence's
// source with its translation by segment number: a sentence cut by the change (whose translation
// never started) must not hand its number on to the next sentence's translation, or every card
// after it would pair a source with the translation of another sentence.
void begin_subtitles_on_new_transport(SubtitleAccumulator& source,
                                      SubtitleAccumulator& translation);

// The end phase's clean-up of a finished sentence.
std::string clean_finished_subtitle(std::string_view text);

// Helpers, pure functions on UTF-8 texts.
std::string collapse_whitespace(std::string_view text);
std::size_t suffix_prefix_overlap(std::string_view a, std::string_view b);
bool needs_space_between(char32_t last, char32_t first);
std::string normalize_compare_text(std::string_view text);
bool same_normalized_prefix(std::string_view a, std::string_view b);
std::string unicode_lowercase(std::string_view text);

}  // namespace kestrel
