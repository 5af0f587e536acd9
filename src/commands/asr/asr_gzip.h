// gzip as the recognition service speaks it: one member per payload, deflate level 6. Inflating is
// capped, so a small hostile frame cannot make the reader allocate without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "lib/result.h"

namespace kestrel {

// Larger than any result the service sends by orders of magnitude; a payload that inflates past
// it fails like corrupt data.
inline constexpr std::size_t kAsrMaxInflatedBytes = 16 * 1024 * 1024;

// "ASR_GZIP_WRITE_FAILED|{}" / "ASR_GZIP_FINISH_FAILED|{}" with the compressor's text.
Result<std::string> gzip_asr_payload(std::span<const std::uint8_t> bytes);
Result<std::string> gzip_asr_payload(std::string_view bytes);

// "ASR_GZIP_READ_FAILED|{}" for a bad magic, corrupt or truncated data, or an output past `cap`.
Result<std::string> gunzip_asr_payload(std::string_view bytes,
                                       std::size_t cap = kAsrMaxInflatedBytes);

}  // namespace kestrel
