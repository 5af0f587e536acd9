// The two clocks of the session's events: "receivedAt" on the wall clock, "elapsedMs" on the
// monotonic clock since the session started.
#pragma once

#include <chrono>
#include <cstdint>

namespace kestrel {

using Ast2Instant = std::chrono::steady_clock::time_point;

// Unix time in whole milliseconds; 0 before 1970.
inline std::uint64_t ast2_unix_millis_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

inline std::uint64_t ast2_elapsed_ms(Ast2Instant since) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  since)
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace kestrel
