/*
 * Derives the label, category and JSON form of an endpoint record. The category is computed from
 * the label and the direction, so callers settle the label first. Keywords are matched as
 * substrings of the lower-cased label.
 */
#include "audio/devices/audio_device_info.h"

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

}  // namespace

std::string lowercase_label(std::string_view label) { return utf8::to_lower(label); }

std::string device_label(std::string_view id, std::string_view raw_name) {
  std::string_view trimmed = utf8::trim(raw_name);
  // A name equal to the id says nothing to a reader, so it counts as no name.
  if (trimmed.empty() || trimmed == id) return std::string(kFallbackDeviceLabel);
  return std::string(trimmed);
}

std::string device_category(std::string_view label, std::string_view direction) {
  if (direction == "input") return "microphone";
  if (direction != "output") return "unknown";
  std::string lower = lowercase_label(label);
  // Monitor words are tested before customer words, so an output labelled "Client Monitor" becomes
  // "monitor", not "customer-output".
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
  // Compact, with non-ASCII text left unescaped; invalid UTF-8 is replaced, where the default
  // handler would throw.
  return audio_device_info_json(device).dump(-1, ' ', false,
                                             nlohmann::detail::error_handler_t::replace);
}

}  // namespace kestrel
