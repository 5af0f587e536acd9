#include "audio/devices/audio_device_info.h"

#include <locale.h>
#include <wctype.h>

#include <array>

#include "lib/utf8.h"

namespace kestrel {

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

locale_t utf8_locale() {
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

std::string lowercase_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  locale_t locale = utf8_locale();
  std::size_t i = 0;
  while (i < label.size()) {
    std::size_t start = i;
    long cp = utf8::next_code_point(label, i);
    if (cp < 0) {
      out.append(label.substr(start, i - start));
      continue;
    }
    if (cp == 0x130) {
      // Capital I with dot above is the one letter whose full lower case is two code points.
      utf8::append('i', out);
      utf8::append(0x307, out);
      continue;
    }
    long lower = cp;
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') lower = cp + ('a' - 'A');
    } else if (locale) {
      lower = static_cast<long>(towlower_l(static_cast<wint_t>(cp), locale));
    }
    utf8::append(lower, out);
  }
  return out;
}

std::string device_label(std::string_view id, std::string_view raw_name) {
  std::string_view trimmed = utf8::trim(raw_name);
  if (trimmed.empty() || trimmed == id) return std::string(kFallbackDeviceLabel);
  return std::string(trimmed);
}

std::string device_category(std::string_view label, std::string_view direction) {
  if (direction == "input") return "microphone";
  if (direction != "output") return "unknown";
  std::string lower = lowercase_label(label);
  if (contains_any(lower, {"monitor", "listen", "loopback", "监听", "監聽"})) return "monitor";
  if (contains_any(lower, {"customer", "client", "客户", "客戶"})) return "customer-output";
  return "output";
}

OrderedJson audio_device_info_json(const AudioDeviceInfo& device) {
  OrderedJson out = OrderedJson::object();
  out["id"] = device.id;
  out["label"] = device.label;
  out["category"] = device.category;
  out["direction"] = device.direction;
  out["availability"] = device.availability;
  return out;
}

std::string write_audio_device_info(const AudioDeviceInfo& device) {
  return audio_device_info_json(device).dump(-1, ' ', false,
                                             nlohmann::detail::error_handler_t::replace);
}

}  // namespace kestrel
