// libFuzzer target for the synthesis service's frame decoder: whatever bytes arrive, decoding ends
// with a frame or an error text, never a crash, an overread or an unbounded allocation; and no text
// of the service reaches a JSON value or an error text as invalid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/tts/tts_frame.h"
#include "lib/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);
  auto frame = kestrel::decode_tts_server_frame(message);
  if (!frame) {
    if (!kestrel::utf8::is_valid(frame.error())) __builtin_trap();
    return 0;
  }
  // The strict writer throws on invalid UTF-8, which libFuzzer reports as a crash.
  if (const auto* full = std::get_if<kestrel::TtsFullResponse>(&*frame)) {
    (void)kestrel::to_compact_json(full->payload);
    if (full->session_id && !kestrel::utf8::is_valid(*full->session_id)) __builtin_trap();
  } else if (const auto* error = std::get_if<kestrel::TtsErrorFrame>(&*frame)) {
    (void)kestrel::to_compact_json(error->payload);
  }
  return 0;
}
