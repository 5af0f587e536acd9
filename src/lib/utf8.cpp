/*
 * Decodes, checks, repairs, encodes, trims and changes the case of UTF-8 text, one code point at a
 * time. The reading loops rest on next_code_point, which moves the index forward on good and bad
 * input alike, so they cannot stall. Invalid bytes become U+FFFD in make_valid, pass unchanged
 * through the case functions and stop trim.
 */
#include "lib/utf8.h"

#include <locale.h>
#include <wctype.h>

namespace kestrel::utf8 {

// Returns the code point at `i` and moves `i` past it, or returns -1 and moves `i` by one byte, so
// decoding resumes at the very next byte. `i` must be below s.size(). For E2 82 AC the lead byte
// gives 0x02, the second byte makes it 0x82 and the third 0x20AC.
long next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length. A continuation byte, or a byte from F8 up,
  // gives 0 and is refused, as is a sequence cut off by the end of the text.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return -1;
  }
  long cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  static constexpr long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // C0 80, for example, decodes to 0, which is below the 0x80 that a two-byte form must reach.
  if (cp < kMin[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

bool is_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (next_code_point(text, i) < 0) return false;
  }
  return true;
}

std::string make_valid(std::string_view text) {
  if (is_valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (next_code_point(text, i) < 0) {
      // One replacement for each byte skipped: the encoded surrogate ED A0 80 becomes three of
      // them.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// Does not check `cp`: the caller must pass a code point from 0 to 0x10FFFF that is not a
// surrogate, or the output is not valid UTF-8.
void append(long cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_space(long c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

namespace {

// Created once and kept. It is null when the system lacks this locale; the case functions then
// leave letters beyond ASCII as they are, except U+0130 in to_lower.
locale_t utf8_ctype() {
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

// `map` appends to the output instead of returning a code point, because one letter may become
// two.
template <class Map>
std::string map_case(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    long cp = next_code_point(text, i);
    if (cp < 0) {
      out.append(text.substr(start, i - start));
      continue;
    }
    map(cp, out);
  }
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) {
  locale_t locale = utf8_ctype();
  return map_case(text, [locale](long cp, std::string& out) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>((cp >= 'A' && cp <= 'Z') ? cp - 'A' + 'a' : cp));
    } else if (cp == 0x130) {  // the one letter whose lower case is two code points
      out += "i\xCC\x87";
    } else {
      append(locale ? static_cast<long>(towlower_l(static_cast<wint_t>(cp), locale)) : cp, out);
    }
  });
}

std::string to_upper(std::string_view text) {
  locale_t locale = utf8_ctype();
  return map_case(text, [locale](long cp, std::string& out) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>((cp >= 'a' && cp <= 'z') ? cp - 'a' + 'A' : cp));
    } else {
      // towupper_l maps one code point to one, so a letter whose full upper case is longer, such
      // as U+00DF, is not expanded.
      append(locale ? static_cast<long>(towupper_l(static_cast<wint_t>(cp), locale)) : cp, out);
    }
  });
}

// The result is a view into `text` and is valid only as long as the text behind it.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t i = begin;
    long cp = next_code_point(text, i);
    if (cp < 0 || !is_space(cp)) break;
    begin = i;
  }
  std::size_t end = text.size();
  // Walk back over whole sequences: find the start of the last code point each time.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    long cp = next_code_point(text, i);
    // `i` falls short of `end` when stray continuation bytes follow a whole sequence. In "a", 20,
    // 80 the walk back stops at 20, which decodes as a space but ends one byte early, so nothing
    // is trimmed.
    if (cp < 0 || i != end || !is_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace kestrel::utf8
