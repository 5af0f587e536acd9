#include "logging/log_entry.h"

#include <chrono>
#include <cwctype>
#include <locale>

#include "lib/utf8.h"

namespace kestrel {

OrderedJson to_json(const LogEntry& entry) {
  OrderedJson j = OrderedJson::object();
  j["timestamp"] = entry.timestamp;
  j["source"] = entry.source;
  j["level"] = entry.level;
  j["message"] = entry.message;
  return j;
}

long long unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : secs;
}

namespace {

const std::locale& utf8_locale() {
  static const std::locale locale = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (...) {
      return std::locale::classic();
    }
  }();
  return locale;
}

}  // namespace

std::string to_upper_utf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto& ctype = std::use_facet<std::ctype<wchar_t>>(utf8_locale());
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    long cp = utf8::next_code_point(text, i);
    if (cp < 0) {
      out += text[start];
      continue;
    }
    utf8::append(static_cast<long>(ctype.toupper(static_cast<wchar_t>(cp))), out);
  }
  return out;
}

}  // namespace kestrel
