// Device packets to 16 kHz mono s16le, and the chunker that cuts the converted stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/capture/capture_config.h"
#include "lib/result.h"
#include "platform/audio/audio_backend.h"

namespace kestrel {

// A device's shared-mode mix format, reduced to what the conversion needs.
struct SourceFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;
  bool is_float = false;

  bool operator==(const SourceFormat&) const = default;
};

struct CaptureChunk {
  std::string route;                 // fixed by the capture kind
  std::vector<std::uint8_t> pcm;     // chunk_ms x 32 bytes of 16 kHz mono s16le
  std::uint64_t captured_at_ms = 0;  // Unix ms right after the completing packet was converted
};

// The mix format reduced, or the kind's null-format / unsupported-format text. The bit depth is
// judged at the first packet, not here.
Result<SourceFormat> check_capture_mix_format(
    CaptureKind kind, const std::optional<platform::audio::MixFormat>& mix_format);

// One packet on its own: down-mixed, linearly resampled to 16 kHz, clamped and truncated to s16.
Result<std::vector<std::uint8_t>> convert_capture_pcm(std::span<const std::uint8_t> packet,
                                                      const SourceFormat& format);

class CaptureChunker {
 public:
  // The kind's chunkMs text when chunk_ms is outside 100-200.
  static Result<CaptureChunker> create(CaptureKind kind, std::uint32_t chunk_ms);

  // The chunks these bytes complete, oldest first, all stamped `captured_at_ms`.
  std::vector<CaptureChunk> push(std::span<const std::uint8_t> bytes, std::uint64_t captured_at_ms);

  std::size_t chunk_bytes() const { return chunk_bytes_; }
  std::size_t pending_bytes() const { return buffer_.size(); }
  std::size_t capacity() const { return buffer_.capacity(); }

 private:
  CaptureChunker(CaptureKind kind, std::size_t chunk_bytes);
  CaptureKind kind_;
  std::size_t chunk_bytes_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace kestrel
