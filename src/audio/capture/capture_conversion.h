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

// The device's packets of one capture run, down-mixed, linearly resampled to 16 kHz, clamped and
// truncated to s16. The sound server cuts its packets at any length (467 + 13 frames, 2, 1), so
// the read position and the last frames carry over from packet to packet: whatever the cuts, the
// output is the same samples as converting the run's audio in one piece. An output sample waits
// for the frame after its position, so up to one sample lags behind the latest packet.
class CaptureConverter {
 public:
  explicit CaptureConverter(const SourceFormat& format) : format_(format) {}

  // The 16 kHz samples this packet completes, as s16le bytes. The layout is judged at every
  // packet, empty ones included; trailing bytes of an incomplete frame are ignored.
  Result<std::vector<std::uint8_t>> convert(std::span<const std::uint8_t> packet);

 private:
  SourceFormat format_;
  std::uint64_t next_output_ = 0;  // index of the next 16 kHz sample of the run
  std::uint64_t first_kept_ = 0;   // run frame index of kept_[0]
  std::vector<float> kept_;        // mono frames from the next output's position on
};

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
