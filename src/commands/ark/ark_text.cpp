/*
 * Reshapes and measures UTF-8 text without keeping any state: white space is collapsed for the
 * request, line ends are flattened for the log, and lengths are cut or counted by character.
 */
#include "commands/ark/ark_text.h"

#include "lib/utf8.h"

namespace kestrel {

std::string normalize_text(std::string_view text) {
  std::string out;
  std::string word;
  std::size_t i = 0;
  // The blank is written before a word and only when `out` already holds one, so neither end gets
  // a blank.
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  while (i < text.size()) {
    std::size_t start = i;
    long cp = utf8::next_code_point(text, i);
    if (cp >= 0 && utf8::is_space(cp)) {
      flush();
    } else {
      word.append(text.substr(start, i - start));
    }
  }
  flush();
  return out;
}

std::string sanitize_log_value(std::string_view value) {
  std::string out(utf8::trim(value));
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Back off continuation bytes (10xxxxxx) to the start of the sequence that the limit splits; a
  // sequence is at most four bytes long.
  for (int step = 0; step < 3 && end > 0; ++step) {
    // `text[end]` is the first byte cut off: a three-byte character limited to two bytes backs off
    // to 0.
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) break;
    --end;
  }
  return text.substr(0, end);
}

std::size_t count_characters(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) utf8::next_code_point(text, i);
  return count;
}

}  // namespace kestrel
