/*
 * Turns a log entry into JSON with a fixed key order and supplies the clock reading and
 * upper-casing for its fields.
 */
#include "logging/log_entry.h"

#include <chrono>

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
  // The cast drops fractions: 1.9 seconds counts as 1.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : secs;
}

std::string to_upper_utf8(const std::string& text) { return utf8::to_upper(text); }

}  // namespace kestrel
