/*
 * Converts a device's packets to the 16 kHz mono stream and cuts it into chunks of one fixed size.
 * The mix format is first reduced to a SourceFormat, the converter then averages channels and
 * interpolates between frames, and the chunker collects the bytes until a chunk is full. Converter
 * and chunker both keep state between calls, so packets must be passed in order and a new run
 * needs new objects.
 */
#include "audio/capture/capture_conversion.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestrel {

namespace audio = platform::audio;

namespace {
constexpr std::uint64_t kOutputRate = 16000;
}  // namespace

Result<SourceFormat> check_capture_mix_format(CaptureKind kind,
                                              const std::optional<audio::MixFormat>& mix_format) {
  const std::string word = kind == CaptureKind::microphone ? "microphone" : "loopback";
  if (!mix_format)
    return fail(fmt::format("{}MIX_FORMAT_FAILED|null format", capture_code_prefix(kind)));
  bool is_float = false;
  switch (mix_format->format_tag) {
    case audio::kWaveFormatPcm:
      is_float = false;
      break;
    case audio::kWaveFormatIeeeFloat:
      is_float = true;
      break;
    // The extensible tag does not say how samples are coded; the sub-format decides between
    // integer and float.
    case audio::kWaveFormatExtensible:
      if (mix_format->sub_format == audio::SubFormat::pcm) {
        is_float = false;
      } else if (mix_format->sub_format == audio::SubFormat::ieee_float) {
        is_float = true;
      } else {
        return fail(fmt::format("ASR_AUDIO_INVALID|unsupported {} extensible format", word));
      }
      break;
    default:
      return fail(fmt::format("ASR_AUDIO_INVALID|unsupported {} wave format", word));
  }
  return SourceFormat{mix_format->sample_rate, mix_format->channels, mix_format->bits_per_sample,
                      is_float};
}

Result<std::vector<std::uint8_t>> CaptureConverter::convert(std::span<const std::uint8_t> packet) {
  const SourceFormat& format = format_;
  // Zero values are refused first because both are divisors further down.
  if (format.sample_rate == 0 || format.channels == 0) {
    return fail("ASR_AUDIO_INVALID|source sample rate and channels are required");
  }
  const bool f32 = format.is_float && format.bits_per_sample == 32;
  const bool s16 = !format.is_float && format.bits_per_sample == 16;
  if (!f32 && !s16) return fail("ASR_AUDIO_INVALID|unsupported loopback mix format");

  const std::size_t sample_bytes = format.bits_per_sample / 8;
  const std::size_t frame_bytes = sample_bytes * format.channels;
  const std::size_t frames = packet.size() / frame_bytes;

  // Frames left over from earlier packets stay in front, so this packet's frames are written from
  // this index on.
  const std::size_t kept_before = kept_.size();
  kept_.resize(kept_before + frames);
  const std::uint8_t* p = packet.data();
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::uint16_t c = 0; c < format.channels; ++c, p += sample_bytes) {
      if (f32) {
        float v;
        // Assembling the bytes by hand fixes little-endian order and needs no alignment; memcpy
        // then reads the bits as a float without breaking aliasing rules.
        std::uint32_t bits = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                             std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
        std::memcpy(&v, &bits, sizeof v);
        sum += v;
      } else {
        auto v = static_cast<std::int16_t>(std::uint16_t{p[0]} | std::uint16_t{p[1]} << 8);
        // 32767 maps to exactly 1.0, while -32768 lands just below -1.0 and is brought back by the
        // clamp further down.
        sum += static_cast<float>(v) / 32767.0f;
      }
    }
    kept_[kept_before + f] = sum / static_cast<float>(format.channels);
  }

  // Output j sits at input position j x rate / 16000, kept as an exact integer ratio so that the
  // position never drifts over a long run.
  const std::uint64_t rate = format.sample_rate;
  // Counted from the start of the run: one past the last frame held.
  const std::uint64_t available = first_kept_ + kept_.size();
  std::vector<std::uint8_t> out;
  out.reserve((std::uint64_t{frames} * kOutputRate / rate + 1) * 2);
  while (true) {
    // At 44,100 Hz, output 1 has scaled 44,100, so i is 2 and the remainder 12,100. It needs
    // frames 2 and 3, weighted 0.24375 and 0.75625, and waits until four frames of the run are
    // available.
    const std::uint64_t scaled = next_output_ * rate;
    const std::uint64_t i = scaled / kOutputRate;
    const std::uint64_t remainder = scaled % kOutputRate;
    // A sample between two frames waits for the second; one on a frame needs only that frame.
    if (i + (remainder == 0 ? 1 : 2) > available) break;
    const float* at = kept_.data() + (i - first_kept_);
    float v = at[0];
    if (remainder != 0) {
      auto t = static_cast<float>(static_cast<double>(remainder) / kOutputRate);
      v = t * at[1] + (1.0f - t) * at[0];
    }
    v = std::clamp(v, -1.0f, 1.0f);
    // The s16 range is uneven, so each sign has its own factor: -1.0 becomes -32768 and 1.0
    // becomes 32767.
    float scaled_sample = v < 0.0f ? v * 32768.0f : v * 32767.0f;
    std::int16_t sample = 0;
    // NaN passes through clamp unchanged, and casting it to an integer is undefined, so it is
    // written as silence.
    if (!std::isnan(scaled_sample)) {
      sample = static_cast<std::int16_t>(std::clamp(scaled_sample, -32768.0f, 32767.0f));
    }
    auto bits = static_cast<std::uint16_t>(sample);
    out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    out.push_back(static_cast<std::uint8_t>(bits >> 8));
    ++next_output_;
  }

  // Only frames at or after the next output's position are still needed.
  const std::uint64_t next_position = next_output_ * rate / kOutputRate;
  // When downsampling, the next position may lie beyond the frames held, hence the minimum. At 48
  // kHz with a single frame received, the next position is 3 but only one frame can be dropped;
  // frames 1 and 2 go once they have arrived.
  const auto spent =
      static_cast<std::size_t>(std::min<std::uint64_t>(next_position - first_kept_, kept_.size()));
  kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(spent));
  first_kept_ += spent;
  return out;
}

CaptureChunker::CaptureChunker(CaptureKind kind, std::size_t chunk_bytes)
    : kind_(kind), chunk_bytes_(chunk_bytes) {
  buffer_.reserve(chunk_bytes * 2);
}

Result<CaptureChunker> CaptureChunker::create(CaptureKind kind, std::uint32_t chunk_ms) {
  if (chunk_ms < kMinChunkMs || chunk_ms > kMaxChunkMs) return fail(chunk_ms_error(kind));
  // 200 ms x 32 bytes gives chunks of 6400 bytes.
  return CaptureChunker(kind, std::size_t{chunk_ms} * kCaptureBytesPerMs);
}

// Bytes short of a full chunk stay for the next call: with 6400-byte chunks, 6240 bytes pending
// and 320 new ones yield one chunk and leave 160.
std::vector<CaptureChunk> CaptureChunker::push(std::span<const std::uint8_t> bytes,
                                               std::uint64_t captured_at_ms) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  std::vector<CaptureChunk> chunks;
  std::size_t offset = 0;
  while (buffer_.size() - offset >= chunk_bytes_) {
    CaptureChunk chunk;
    chunk.route = std::string(capture_route(kind_));
    chunk.pcm.assign(buffer_.begin() + offset, buffer_.begin() + offset + chunk_bytes_);
    chunk.captured_at_ms = captured_at_ms;
    chunks.push_back(std::move(chunk));
    offset += chunk_bytes_;
  }
  // Erasing once after the loop moves the remaining bytes a single time, however many chunks were
  // cut.
  if (offset > 0) buffer_.erase(buffer_.begin(), buffer_.begin() + offset);
  return chunks;
}

}  // namespace kestrel
