// libFuzzer target for the recognition service's frame decoder: whatever bytes arrive, decoding
// ends with an event or an error text, never a crash, an overread or an unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/asr/asr_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto event = kestrel::parse_asr_server_frame("downlink", frame, 1);
  if (event)
    (void)kestrel::write_asr_result_event(*event).dump(-1, ' ', false,
                                                       nlohmann::detail::error_handler_t::replace);
  return 0;
}
