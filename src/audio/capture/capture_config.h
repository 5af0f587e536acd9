// What a consumer asks of a capture: the output it receives (16 kHz mono s16le chunks of
// 100-200 ms), never the device's format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace kestrel {

enum class CaptureKind { microphone, loopback };

struct CaptureConfig {
  std::string device_id;  // endpoint id or "default", stored untrimmed
  std::string route;      // "uplink" for the microphone kind, "downlink" for the loopback kind
  std::string format = "pcm_s16le";
  std::uint32_t sample_rate = 16000;
  std::uint32_t chunk_ms = 200;
  std::uint16_t channels = 1;

  bool operator==(const CaptureConfig&) const = default;
};

inline constexpr std::uint32_t kMinChunkMs = 100;
inline constexpr std::uint32_t kMaxChunkMs = 200;
inline constexpr std::uint32_t kCaptureBytesPerMs = 32;  // 16000 frames/s x 2 bytes

// The route a kind's chunks carry ("uplink" / "downlink") and the label its sink calls carry
// ("uplink microphone" / "downlink loopback").
std::string_view capture_route(CaptureKind kind);
std::string_view capture_label(CaptureKind kind);
// "uplink-microphone-capture" / "downlink-loopback-capture", whichever route is served.
std::string_view capture_thread_name(CaptureKind kind);
// "UPLINK_MICROPHONE_" / "DOWNLINK_LOOPBACK_".
std::string_view capture_code_prefix(CaptureKind kind);

CaptureConfig default_capture_config(CaptureKind kind, std::string device_id);
// The checks in their order; the first failure is the text.
Status validate_capture_config(CaptureKind kind, const CaptureConfig& config);
// The chunkMs text of the kind ("ASR_AUDIO_INVALID|... capture chunkMs must be 100-200").
std::string chunk_ms_error(CaptureKind kind);

}  // namespace kestrel
