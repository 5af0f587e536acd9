/*
 * Inflates a payload under the caller's cap, putting this service's error code before the reader's
 * own message.
 */
#include "commands/tts/tts_gzip.h"

#include "lib/gzip_reader.h"

namespace kestrel {

Result<std::string> gunzip_tts_payload(std::string_view bytes, std::size_t cap) {
  auto inflated = gunzip_capped(bytes, cap);
  if (!inflated) return fail("TTS_GZIP_READ_FAILED|" + inflated.error());
  return inflated;
}

}  // namespace kestrel
