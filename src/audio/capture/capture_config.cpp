/*
 * Maps a capture kind to its fixed names and error codes, and checks a requested configuration
 * before a device is opened. The name helpers return views of string literals, which stay valid
 * for the life of the program. Failures are built from these helpers as a code, a bar and a
 * message, so renaming a prefix or route here changes the error texts too.
 */
#include "audio/capture/capture_config.h"

#include <fmt/format.h>

#include "lib/utf8.h"

namespace kestrel {

namespace {
std::string_view word(CaptureKind kind) {
  return kind == CaptureKind::microphone ? "microphone" : "loopback";
}
}  // namespace

std::string_view capture_route(CaptureKind kind) {
  return kind == CaptureKind::microphone ? "uplink" : "downlink";
}

std::string_view capture_label(CaptureKind kind) {
  return kind == CaptureKind::microphone ? "uplink microphone" : "downlink loopback";
}

std::string_view capture_thread_name(CaptureKind kind) {
  return kind == CaptureKind::microphone ? "uplink-microphone-capture"
                                         : "downlink-loopback-capture";
}

std::string_view capture_code_prefix(CaptureKind kind) {
  return kind == CaptureKind::microphone ? "UPLINK_MICROPHONE_" : "DOWNLINK_LOOPBACK_";
}

// Format, rate, channels and chunk length keep the struct's defaults, so the result passes
// validation whenever the device id does.
CaptureConfig default_capture_config(CaptureKind kind, std::string device_id) {
  CaptureConfig config;
  config.device_id = std::move(device_id);
  config.route = std::string(capture_route(kind));
  return config;
}

std::string chunk_ms_error(CaptureKind kind) {
  return fmt::format("ASR_AUDIO_INVALID|{} capture chunkMs must be 100-200", word(kind));
}

Status validate_capture_config(CaptureKind kind, const CaptureConfig& config) {
  const bool microphone = kind == CaptureKind::microphone;
  const std::string prefix(capture_code_prefix(kind));
  const std::string audio = fmt::format("ASR_AUDIO_INVALID|{} capture ", word(kind));
  // Trimming is for the test only: an id made of blanks counts as missing, while the config itself
  // is left unchanged.
  if (utf8::trim(config.device_id).empty()) {
    return fail(prefix + "DEVICE_MISSING|" +
                (microphone ? "inputDeviceId is required" : "loopbackDeviceId is required"));
  }
  if (config.device_id.starts_with("placeholder-")) {
    return fail(prefix + "DEVICE_INVALID|placeholder device id is not allowed");
  }
  if (config.route != capture_route(kind)) {
    return fail(fmt::format("ASR_ROUTE_INVALID|{} capture route must be {}", word(kind),
                            capture_route(kind)));
  }
  if (config.sample_rate != 16000) return fail(audio + "sampleRate must be 16000");
  if (config.channels != 1) return fail(audio + "channels must be 1");
  if (config.format != "pcm_s16le") return fail(audio + "format must be pcm_s16le");
  // Both bounds are allowed: 100 and 200 pass, 99 and 201 fail.
  if (config.chunk_ms < kMinChunkMs || config.chunk_ms > kMaxChunkMs) {
    return fail(chunk_ms_error(kind));
  }
  return {};
}

}  // namespace kestrel
