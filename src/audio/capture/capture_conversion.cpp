#include "audio/capture/capture_conversion.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestrel {

namespace audio = platform::audio;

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

Result<std::vector<std::uint8_t>> convert_capture_pcm(std::span<const std::uint8_t> packet,
                                                      const SourceFormat& format) {
  if (format.sample_rate == 0 || format.channels == 0) {
    return fail("ASR_AUDIO_INVALID|source sample rate and channels are required");
  }
  const bool f32 = format.is_float && format.bits_per_sample == 32;
  const bool s16 = !format.is_float && format.bits_per_sample == 16;
  if (!f32 && !s16) return fail("ASR_AUDIO_INVALID|unsupported loopback mix format");

  const std::size_t sample_bytes = format.bits_per_sample / 8;
  const std::size_t frame_bytes = sample_bytes * format.channels;
  const std::size_t frames = packet.size() / frame_bytes;
  if (frames == 0) return std::vector<std::uint8_t>{};

  std::vector<float> mono(frames);
  const std::uint8_t* p = packet.data();
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::uint16_t c = 0; c < format.channels; ++c, p += sample_bytes) {
      if (f32) {
        float v;
        std::uint32_t bits = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                             std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
        std::memcpy(&v, &bits, sizeof v);
        sum += v;
      } else {
        auto v = static_cast<std::int16_t>(std::uint16_t{p[0]} | std::uint16_t{p[1]} << 8);
        sum += static_cast<float>(v) / 32767.0f;
      }
    }
    mono[f] = sum / static_cast<float>(format.channels);
  }

  std::uint64_t n = static_cast<std::uint64_t>(frames) * 16000 / format.sample_rate;
  if (n == 0) n = 1;
  std::vector<std::uint8_t> out(n * 2);
  const std::size_t last = frames - 1;
  for (std::uint64_t j = 0; j < n; ++j) {
    double position = static_cast<double>(j) * format.sample_rate / 16000.0;
    auto i = static_cast<std::size_t>(std::floor(position));
    std::size_t k = std::min(i + 1, last);
    auto t = static_cast<float>(position - static_cast<double>(i));
    float v = t * mono[k] + (1.0f - t) * mono[std::min(i, last)];
    v = std::clamp(v, -1.0f, 1.0f);
    float scaled = v < 0.0f ? v * 32768.0f : v * 32767.0f;
    std::int16_t sample = 0;
    if (!std::isnan(scaled)) {
      sample = static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
    }
    auto bits = static_cast<std::uint16_t>(sample);
    out[2 * j] = static_cast<std::uint8_t>(bits & 0xFF);
    out[2 * j + 1] = static_cast<std::uint8_t>(bits >> 8);
  }
  return out;
}

CaptureChunker::CaptureChunker(CaptureKind kind, std::size_t chunk_bytes)
    : kind_(kind), chunk_bytes_(chunk_bytes) {
  buffer_.reserve(chunk_bytes * 2);
}

Result<CaptureChunker> CaptureChunker::create(CaptureKind kind, std::uint32_t chunk_ms) {
  if (chunk_ms < kMinChunkMs || chunk_ms > kMaxChunkMs) return fail(chunk_ms_error(kind));
  return CaptureChunker(kind, std::size_t{chunk_ms} * kCaptureBytesPerMs);
}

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
  if (offset > 0) buffer_.erase(buffer_.begin(), buffer_.begin() + offset);
  return chunks;
}

}  // namespace kestrel
