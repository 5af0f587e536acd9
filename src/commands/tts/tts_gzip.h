// gzip payloads of the synthesis service. Inflating is capped, so a small hostile frame cannot
// make the reader allocate without bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace kestrel {

// Far above any JSON answer the service sends (audio is never compressed).
inline constexpr std::size_t kTtsMaxInflatedBytes = 4 * 1024 * 1024;

// "TTS_GZIP_READ_FAILED|{}" for a bad header, corrupt or truncated data, or output past `cap`.
Result<std::string> gunzip_tts_payload(std::string_view bytes,
                                       std::size_t cap = kTtsMaxInflatedBytes);

}  // namespace kestrel
