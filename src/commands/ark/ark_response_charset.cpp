/*
 * Decodes a reply body to UTF-8 by the charset label of its Content-Type. The label is extracted,
 * lower-cased and mapped through the alias table, and then selects either the local UTF-8 reader
 * or an iconv converter. The UTF-8 reader is also the fallback when iconv cannot open the label.
 * Input that does not decode is replaced by U+FFFD, so a bad body gives no error.
 */
#include "commands/ark/ark_response_charset.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include "lib/utf8.h"

namespace kestrel {
namespace {

constexpr long kReplacement = 0xFFFD;

// Changes only A to Z, so the result does not depend on the process locale.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Labels as web clients read them: several names browsers treat as one encoding, mapped to the
// glibc converter that decodes the same bytes. Other labels go to iconv as they are.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kLabelAliases = {{
    {"utf8", "UTF-8"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"us-ascii", "WINDOWS-1252"},
    {"ascii", "WINDOWS-1252"},
    {"iso-8859-1", "WINDOWS-1252"},
    {"iso8859-1", "WINDOWS-1252"},
    {"latin1", "WINDOWS-1252"},
    {"l1", "WINDOWS-1252"},
    {"cp1252", "WINDOWS-1252"},
    {"gb2312", "GB18030"},
    {"gbk", "GB18030"},
    {"x-gbk", "GB18030"},
    {"csgb2312", "GB18030"},
    {"chinese", "GB18030"},
    {"big5", "BIG5-HKSCS"},
    {"shift_jis", "CP932"},
    {"sjis", "CP932"},
    {"windows-31j", "CP932"},
    {"euc-kr", "CP949"},
    {"utf-16", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"ucs-2", "UTF-16LE"},
}};

// The comparison is exact, so the label must already be lower-case, as content_type_charset
// returns it.
std::string converter_name(const std::string& label) {
  for (const auto& [alias, name] : kLabelAliases) {
    if (label == alias) return std::string(name);
  }
  return label;
}

std::string decode_utf8_lossy(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    std::size_t start = i;
    // Moves i past what it read; a negative result marks malformed input, and valid sequences are
    // copied below as their original bytes.
    long cp = utf8::next_code_point(body, i);
    if (cp < 0) {
      utf8::append(kReplacement, out);
    } else {
      out.append(body.substr(start, i - start));
    }
  }
  return out;
}

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

// Converts with `cd`, one U+FFFD for each byte the converter refuses and one for a truncated
// sequence at the end.
std::string decode_with(iconv_t cd, std::string_view body) {
  std::string out;
  std::array<char, 4096> chunk;
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  while (true) {
    char* out_ptr = chunk.data();
    std::size_t out_left = chunk.size();
    std::size_t done = in_left > 0 ? iconv(cd, &in, &in_left, &out_ptr, &out_left)
                                   : iconv(cd, nullptr, nullptr, &out_ptr, &out_left);
    // Saved at once, because the append that follows may allocate and change errno.
    int error = errno;
    out.append(chunk.data(), static_cast<std::size_t>(out_ptr - chunk.data()));
    if (done != static_cast<std::size_t>(-1)) {
      if (in_left == 0) break;
      continue;
    }
    // The chunk is full but the input is fine: its content has been appended, so the next round
    // goes on with an empty chunk.
    if (error == E2BIG) continue;
    utf8::append(kReplacement, out);
    // Skips one byte and returns the converter to its initial state, so that later text still
    // decodes. In GB18030 the bytes "A", 0xFF, "B" become "A", U+FFFD, "B".
    if (error == EILSEQ && in_left > 0) {
      ++in;
      --in_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    break;  // EINVAL: the body ends inside a sequence
  }
  return out;
}

}  // namespace

std::string content_type_charset(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim_ascii(rest.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && lower_ascii(trim_ascii(param.substr(0, eq))) == "charset") {
      std::string_view value = trim_ascii(param.substr(eq + 1));
      // The quotes are removed only as a pair, so `charset="GBK"` and `charset=GBK` both give
      // "gbk".
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return lower_ascii(trim_ascii(value));
    }
    // `next` counts from pos + 1, where `rest` begins. In "a/b;x=1;charset=gbk" pos is 3 and next
    // is 3, so the search goes on at the semicolon at 7.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

std::string decode_response_text(std::string_view body, std::string_view content_type) {
  std::string name = converter_name(content_type_charset(content_type));
  // A label that is empty, UTF-8, or could carry iconv's own suffixes ("//IGNORE") reads as UTF-8.
  if (name.empty() || lower_ascii(name) == "utf-8" || name.find('/') != std::string::npos) {
    return decode_utf8_lossy(body);
  }
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  // iconv_open returns -1, not null, for a label it does not know.
  if (cd == reinterpret_cast<iconv_t>(-1)) return decode_utf8_lossy(body);
  // Closes the converter on every way out, also when building the text throws.
  std::unique_ptr<void, IconvCloser> closer(cd);
  return decode_with(cd, body);
}

}  // namespace kestrel
