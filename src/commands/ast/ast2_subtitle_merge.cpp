/*
 * Merges streamed subtitle pieces into a running sentence and removes spoken or streamed
 * repetitions once it ends. merge_ast2_subtitle holds the state in the caller's accumulator: it
 * opens a segment, joins the piece to the text so far, and at the end phase passes the result
 * through clean_finished_subtitle. The clean-up tries three stages in turn, which compare texts
 * with case, spaces and punctuation removed. Source and translation have separate accumulators,
 * whose segment numbers are brought level when the transport changes.
 */
#include "commands/ast/ast2_subtitle_merge.h"

#include <algorithm>
#include <vector>

#include "lib/utf8.h"

namespace kestrel {
namespace {

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    long cp = utf8::next_code_point(text, i);
    // A negative code point is not tested as a space, so its bytes stay in the word unchanged.
    if (cp >= 0 && utf8::is_space(cp)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(start, i - start));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Joins the half-open range [from, to), so from == to gives an empty text.
std::string join(const std::vector<std::string>& words, std::size_t from, std::size_t to,
                 std::string_view separator = " ") {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += separator;
    out += words[i];
  }
  return out;
}

// This list serves both comparison and spacing: a mark added here is ignored by
// normalize_compare_text and also gets no space before it.
bool is_fullwidth_punctuation(long cp) {
  return cp == 0xFF01 || cp == 0xFF0C || cp == 0xFF1A || cp == 0xFF1B || cp == 0xFF1F ||
         cp == 0x3001 || cp == 0x3002;
}

bool is_ascii_punctuation(long cp) {
  return (cp >= 0x21 && cp <= 0x2F) || (cp >= 0x3A && cp <= 0x40) || (cp >= 0x5B && cp <= 0x60) ||
         (cp >= 0x7B && cp <= 0x7E);
}

bool is_cjk_ideograph(long cp) {
  return (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
         (cp >= 0xF900 && cp <= 0xFAFF);
}

bool is_char_boundary(std::string_view text, std::size_t at) {
  if (at == 0 || at >= text.size()) return true;
  // UTF-8 continuation bytes have the form 10xxxxxx; a byte of another form starts a character.
  return (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

long first_code_point(std::string_view text) {
  std::size_t i = 0;
  return text.empty() ? -1 : utf8::next_code_point(text, i);
}

long last_code_point(std::string_view text) {
  if (text.empty()) return -1;
  // Walks back over continuation bytes to the lead byte: for a text ending in a three-byte
  // character, start moves back two bytes.
  std::size_t start = text.size() - 1;
  while (start > 0 && !is_char_boundary(text, start)) --start;
  return first_code_point(text.substr(start));
}

// Stage A: the speaker restarted the sentence; keep what follows the restart.
std::optional<std::string> drop_restarted_sentence(const std::vector<std::string>& words) {
  const std::size_t n = words.size();
  if (n < 6) return std::nullopt;
  for (std::size_t w = 1; w <= 5; ++w) {
    // The opening w words, their repeat and at least one word after it must fit: with 8 words, w
    // goes up to 3.
    if (2 * w >= n) continue;
    std::string key = normalize_compare_text(unicode_lowercase(join(words, 0, w)));
    if (key.empty()) continue;
    for (std::size_t q = w; q + w < n; ++q) {
      if (normalize_compare_text(unicode_lowercase(join(words, q, q + w))) == key) {
        return join(words, q, n);
      }
    }
  }
  return std::nullopt;
}

// Stage B: clauses that repeat an earlier one.
std::string drop_repeated_clauses(const std::string& t) {
  std::vector<std::string> clauses;
  std::string current;
  auto flush = [&] {
    std::string trimmed(utf8::trim(current));
    if (!trimmed.empty()) clauses.push_back(std::move(trimmed));
    current.clear();
  };
  std::size_t i = 0;
  while (i < t.size()) {
    std::size_t start = i;
    long cp = utf8::next_code_point(t, i);
    if (cp == ',' || cp == 0xFF0C) {
      flush();
    } else {
      current.append(t, start, i - start);
    }
  }
  flush();
  // Nothing to compare. Returning t itself matters, because clean_finished_subtitle takes any
  // difference from t as a sign that this stage did something.
  if (clauses.size() < 2) return t;

  std::vector<std::string> retained;
  bool dropped = false;
  for (auto& clause : clauses) {
    bool repeats = false;
    for (const auto& earlier : retained) {
      // Compares with the clauses kept so far, so the earlier wording stays: "we can go, we can,
      // then rest" becomes "we can go, then rest".
      if (same_normalized_prefix(earlier, clause)) {
        repeats = true;
        break;
      }
    }
    if (repeats) {
      dropped = true;
    } else {
      retained.push_back(std::move(clause));
    }
  }
  if (!dropped) return t;
  // The original separators were lost in the split, so one fullwidth comma anywhere in t makes all
  // of them fullwidth.
  const bool fullwidth = t.find("，") != std::string::npos;
  return join(retained, 0, retained.size(), fullwidth ? "，" : ", ");
}

// Stage C: the sentence said twice in a row.
std::optional<std::string> drop_repeated_half(const std::vector<std::string>& words) {
  const std::size_t n = words.size();
  if (n < 8) return std::nullopt;
  // Tries splits from two thirds down to one third of the words, 6 to 3 for 9 words. "Data base
  // work is done database work is done" matches at s = 5, as spaces do not count, and the longer
  // left side is kept. With n at least 8 the lower bound is at least 2, so the unsigned s cannot
  // wrap below zero.
  for (std::size_t s = 2 * n / 3; s >= n / 3; --s) {
    std::string left = join(words, 0, s);
    std::string right = join(words, s, n);
    if (same_normalized_prefix(left, right)) return left.size() > right.size() ? left : right;
  }
  return std::nullopt;
}

}  // namespace

std::string collapse_whitespace(std::string_view text) {
  auto words = split_words(text);
  return join(words, 0, words.size());
}

// Returns the longest overlap in bytes, not characters, so the caller can cut b with substr.
// Lengths that would split a multi-byte character in either text are skipped.
std::size_t suffix_prefix_overlap(std::string_view a, std::string_view b) {
  for (std::size_t k = std::min(a.size(), b.size()); k >= 1; --k) {
    if (!is_char_boundary(a, a.size() - k) || !is_char_boundary(b, k)) continue;
    if (a.substr(a.size() - k) == b.substr(0, k)) return k;
  }
  return 0;
}

// Decides the join from the two characters that meet: "hello" and "world" get a space, while a
// following comma, a preceding opening bracket or an ideograph on either side gets none.
bool needs_space_between(char32_t last, char32_t first) {
  const long c1 = static_cast<long>(last);
  const long c2 = static_cast<long>(first);
  if (is_ascii_punctuation(c2) || is_fullwidth_punctuation(c2)) return false;
  if (c1 == '(' || c1 == '[' || c1 == '{' || c1 == 0x300A || c1 == 0x3010 || c1 == 0xFF08) {
    return false;
  }
  if (is_cjk_ideograph(c1) || is_cjk_ideograph(c2)) return false;
  return true;
}

// Drops spaces and punctuation but keeps case, so callers lowercase first: "Hello, world!" gives
// "Helloworld".
std::string normalize_compare_text(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    long cp = utf8::next_code_point(text, i);
    if (cp >= 0 &&
        (utf8::is_space(cp) || is_ascii_punctuation(cp) || is_fullwidth_punctuation(cp))) {
      continue;
    }
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string unicode_lowercase(std::string_view text) { return utf8::to_lower(text); }

bool same_normalized_prefix(std::string_view a, std::string_view b) {
  std::string na = normalize_compare_text(unicode_lowercase(a));
  std::string nb = normalize_compare_text(unicode_lowercase(b));
  // An empty text is a prefix of everything, so without this a clause of bare punctuation would
  // count as a repeat.
  if (na.empty() || nb.empty()) return false;
  return na.starts_with(nb) || nb.starts_with(na);
}

// Only the first stage that changes the text applies; its result is not passed on to the later
// ones.
std::string clean_finished_subtitle(std::string_view text) {
  const std::string t = collapse_whitespace(text);
  const auto words = split_words(t);
  if (auto restarted = drop_restarted_sentence(words)) return *restarted;
  std::string clauses = drop_repeated_clauses(t);
  if (clauses != t) return clauses;
  if (auto half = drop_repeated_half(words)) return *half;
  return t;
}

std::optional<MergedSubtitle> merge_ast2_subtitle(SubtitleAccumulator& acc, SubtitlePhase phase,
                                                  std::string_view piece) {
  const std::string incoming = collapse_whitespace(piece);
  // A piece that arrives with no sentence running opens a segment whatever its phase, so a lost
  // start does not add to the previous one. A start during a running sentence discards that text.
  if (phase == SubtitlePhase::start || !acc.active) {
    acc.segment_index += 1;
    acc.active = true;
    acc.text.clear();
  }
  if (!incoming.empty()) {
    // An alias of acc.text, not a copy. The joins below build a new string before assigning, so
    // the old text is still whole while it is read.
    const std::string& current = acc.text;
    if (current.empty()) {
      acc.text = incoming;
    } else if (current.find(incoming) != std::string::npos) {
      // already said
    } else if (incoming.find(current) != std::string::npos) {
      // The piece repeats the whole sentence and adds to it, so it replaces the text.
      acc.text = incoming;
    } else if (std::size_t k = suffix_prefix_overlap(current, incoming); k > 0) {
      // "good mor" and "morning all" overlap by 3 bytes and give "good morning all".
      acc.text = current + incoming.substr(k);
    } else {
      // Collapsing whitespace removed any space at the edges of the piece, so whether one belongs
      // here is worked out from the characters.
      const bool space = needs_space_between(static_cast<char32_t>(last_code_point(current)),
                                             static_cast<char32_t>(first_code_point(incoming)));
      acc.text = current + (space ? " " : "") + incoming;
    }
  }
  if (phase != SubtitlePhase::end) {
    if (acc.text.empty()) return std::nullopt;
    return MergedSubtitle{acc.text, acc.segment_index};
  }
  std::string final_text = clean_finished_subtitle(acc.text);
  // The segment number stays, so the next sentence takes the one after it.
  acc.text.clear();
  acc.active = false;
  if (final_text.empty()) return std::nullopt;
  return MergedSubtitle{std::move(final_text), acc.segment_index};
}

void begin_subtitles_on_new_transport(SubtitleAccumulator& source,
                                      SubtitleAccumulator& translation) {
  source.reset_for_new_transport();
  translation.reset_for_new_transport();
  // With source at 7 and translation at 6, both become 7 and their next sentences are both 8.
  const std::uint64_t common = std::max(source.segment_index, translation.segment_index);
  source.segment_index = common;
  translation.segment_index = common;
}

}  // namespace kestrel
