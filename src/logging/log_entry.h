// One structured session-log record.
#pragma once

#include <string>

#include "lib/json.h"

namespace kestrel {

struct LogEntry {
  std::string timestamp;  // "unix:{whole seconds}"
  std::string source;
  std::string level;  // upper case
  std::string message;

  bool operator==(const LogEntry&) const = default;
};

// {"timestamp":…,"source":…,"level":…,"message":…} in this key order.
OrderedJson to_json(const LogEntry& entry);

// Whole seconds since the Unix epoch, 0 for a clock that reads earlier.
long long unix_seconds_now();

// Full Unicode upper-casing of a UTF-8 text (invalid sequences pass through unchanged).
std::string to_upper_utf8(const std::string& text);

}  // namespace kestrel
