/*
 * Turns a mono chunk of 16-bit or float samples into bytes in the device's rate, width and channel
 * count. Both conversions check the chunk and the format, decode the samples and work out the
 * number of output frames, then step SourcePosition along the input, blending two neighbouring
 * samples when the rates differ. No state passes from one chunk to the next. The output is sized
 * once and filled through a moving pointer, so the format check has to come before the writing.
 */
#include "audio/playback/render_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

namespace kestrel {

namespace {

constexpr std::uint32_t kStreamRate = 24000;

// Rounds up so that a partial frame at the end is kept: 480 samples from 24000 to 48000 Hz give
// 960 frames, and 1 sample to 44100 Hz gives (44100 + 23999) / 24000 = 2. The addition saturates
// rather than wrapping. from_rate must not be 0.
std::uint64_t frames_rounded_up(std::uint64_t n, std::uint64_t to_rate, std::uint64_t from_rate) {
  std::uint64_t product = n * to_rate;
  std::uint64_t sum = product > std::numeric_limits<std::uint64_t>::max() - (from_rate - 1)
                          ? std::numeric_limits<std::uint64_t>::max()
                          : product + (from_rate - 1);
  return sum / from_rate;
}

// Writes one frame, the same value in every channel, and returns the position after it.
std::uint8_t* write_float_frame(std::uint8_t* out, float value, std::uint16_t channels) {
  // Shifting the bit pattern puts the low byte first whatever the byte order of the machine.
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
      static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
  for (std::uint16_t c = 0; c < channels; ++c, out += 4) std::memcpy(out, bytes, 4);
  return out;
}

// The integer form of `push_render_sample` for a width already checked.
std::uint8_t* write_int_frame(std::uint8_t* out, std::int16_t value, std::uint16_t bits_per_sample,
                              std::uint16_t channels) {
  auto s = static_cast<std::uint16_t>(value);
  const std::uint8_t low = static_cast<std::uint8_t>(s & 0xFF);
  const std::uint8_t high = static_cast<std::uint8_t>(s >> 8);
  // The 16 bits go into the top bytes and the lower ones stay zero, which keeps the level the same
  // at each width: 0x1234 becomes 34 12 at 16 bits and 00 34 12 at 24. A width under 2 bytes would
  // index before the array, so check_sample_format must have passed.
  const std::size_t width = bits_per_sample / 8;
  std::uint8_t sample[4] = {0, 0, 0, 0};
  sample[width - 2] = low;
  sample[width - 1] = high;
  for (std::uint16_t c = 0; c < channels; ++c, out += width) std::memcpy(out, sample, width);
  return out;
}

// Source positions of successive output frames: q = p x from / to, and the fraction r / to of its
// remainder r, stepped without a division per frame. The remainders repeat with a period of
// to / gcd(from, to) frames, so their fractions come from a table when that period is short.
class SourcePosition {
 public:
  SourcePosition(std::uint64_t from, std::uint64_t to) : from_(from), to_(to) {
    // From 24000 to 48000 the period is 2 and the table holds 0 and 0.5; to 44100 the gcd is 300
    // and the period 147. To 44101 the gcd is 1 and the period is over the limit, so fraction()
    // divides instead.
    const std::uint64_t period = to / std::gcd(from, to);
    if (period <= kMaxTable) {
      fractions_.resize(period);
      for (std::uint64_t k = 0; k < period; ++k) {
        fractions_[k] = static_cast<float>((k * from) % to) / static_cast<float>(to);
      }
    }
  }
  std::uint64_t q() const { return q_; }
  float fraction() const {
    return fractions_.empty() ? static_cast<float>(r_) / static_cast<float>(to_) : fractions_[k_];
  }
  void advance() {
    r_ += from_;
    // A loop, since one output step can pass several input samples: from 24000 to 8000 each step
    // adds 3 to q_. To 44100, the second step brings r_ to 48000, which leaves r_ = 3900 and q_ =
    // 1.
    while (r_ >= to_) {
      r_ -= to_;
      ++q_;
    }
    // k_ has to move and wrap with r_, as fraction() reads the table entry for the current
    // remainder.
    if (!fractions_.empty() && ++k_ == fractions_.size()) k_ = 0;
  }

 private:
  static constexpr std::uint64_t kMaxTable = 4096;
  std::uint64_t from_, to_;
  std::uint64_t q_ = 0, r_ = 0;
  std::size_t k_ = 0;
  std::vector<float> fractions_;
};

// Nearest integer, halves away from zero, limited to the 16-bit range. In double precision the
// sum with one half is exact for every float in range, so truncating it rounds exactly.
std::int16_t round_to_s16(float value) {
  // Converting a NaN to an integer is undefined, so it becomes 0 first. At the limits, 32767.5 and
  // -32768.5 still truncate into range; 2.5 gives 3 and -2.5 gives -3.
  if (std::isnan(value)) return 0;
  double limited = std::clamp(static_cast<double>(value), -32768.0, 32767.0);
  return static_cast<std::int16_t>(limited + std::copysign(0.5, limited));
}

std::string bits_text(std::uint16_t bits) {
  return fmt::format("DOWNLINK_PLAYBACK_FORMAT_UNSUPPORTED|pcm bits_per_sample={}", bits);
}

// The sample formats the conversions write: 32-bit float, or 16-, 24- or 32-bit integers. An
// unsupported integer width is the error the first sample written would give; a chunk always has
// one.
Status check_sample_format(const RenderFormat& format) {
  if (format.is_float && format.bits_per_sample != 32) {
    return fail("DOWNLINK_PLAYBACK_FORMAT_UNSUPPORTED|float render format must be f32");
  }
  if (!format.is_float && format.bits_per_sample != 16 && format.bits_per_sample != 24 &&
      format.bits_per_sample != 32) {
    return fail(bits_text(format.bits_per_sample));
  }
  return {};
}

}  // namespace

std::vector<std::int16_t> decode_s16le(std::span<const std::uint8_t> bytes) {
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Joined as unsigned, then read as two's complement: bytes 00 80 give 0x8000, which is -32768.
    samples[i] = static_cast<std::int16_t>(std::uint16_t{bytes[2 * i]} |
                                           std::uint16_t{bytes[2 * i + 1]} << 8);
  }
  return samples;
}

std::vector<float> decode_f32le(std::span<const std::uint8_t> bytes) {
  std::vector<float> samples(bytes.size() / 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::uint8_t* p = bytes.data() + 4 * i;
    std::uint32_t bits = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                         std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
    std::memcpy(&samples[i], &bits, sizeof bits);
  }
  return samples;
}

Status push_render_sample(std::vector<std::uint8_t>& out, std::int16_t value,
                          std::uint16_t bits_per_sample) {
  // Same byte layout as write_int_frame, but appending and with its own width check; an
  // unsupported width leaves out unchanged.
  auto s = static_cast<std::uint16_t>(value);
  std::uint8_t low = static_cast<std::uint8_t>(s & 0xFF);
  std::uint8_t high = static_cast<std::uint8_t>(s >> 8);
  switch (bits_per_sample) {
    case 16:
      out.insert(out.end(), {low, high});
      return {};
    case 24:
      out.insert(out.end(), {0, low, high});
      return {};
    case 32:
      out.insert(out.end(), {0, 0, low, high});
      return {};
    default:
      return fail(bits_text(bits_per_sample));
  }
}

Result<std::vector<std::uint8_t>> convert_s16_for_render(std::span<const std::uint8_t> chunk,
                                                         const RenderFormat& format) {
  if (chunk.empty()) return fail("DOWNLINK_PLAYBACK_AUDIO_INVALID|pcm must not be empty");
  if (chunk.size() % 2 != 0) {
    return fail("DOWNLINK_PLAYBACK_AUDIO_INVALID|pcm_s16le bytes must be aligned");
  }
  const std::uint32_t rate = format.sample_rate;
  const std::uint16_t channels = format.channels;
  if (rate == 0 || channels == 0) {
    return fail("DOWNLINK_PLAYBACK_FORMAT_INVALID|empty render format");
  }
  // Must pass before the write loop, as write_int_frame has no way to report a bad width.
  if (auto writable = check_sample_format(format); !writable)
    return std::move(writable).take_error();

  const std::vector<std::int16_t> x = decode_s16le(chunk);
  const std::uint64_t n = x.size();
  const std::uint64_t frames = frames_rounded_up(n, rate, kStreamRate);
  const std::size_t sample_bytes = format.bits_per_sample / 8;
  std::vector<std::uint8_t> out(frames * channels * sample_bytes);
  std::uint8_t* write = out.data();

  SourcePosition at(kStreamRate, rate);
  for (std::uint64_t p = 0; p < frames; ++p, at.advance()) {
    std::int16_t s;
    if (rate == kStreamRate) {
      s = x[std::min(p, n - 1)];
    } else {
      // Samples 100 and 200 taken to 48000 Hz are read at positions 0, 0.5, 1 and 1.5 and give
      // 100, 150, 200 and 200: after the last sample there is no right neighbour, so the index
      // limit repeats that sample.
      float a = x[std::min(at.q(), n - 1)];
      float b = x[std::min(at.q() + 1, n - 1)];
      float f = at.fraction();
      s = round_to_s16((b - a) * f + a);
    }
    if (format.is_float) {
      // Dividing by 32768 maps -32768 to -1.0 and 32767 to just under 1.0.
      write = write_float_frame(write, std::clamp(static_cast<float>(s) / 32768.0f, -1.0f, 1.0f),
                                channels);
    } else {
      write = write_int_frame(write, s, format.bits_per_sample, channels);
    }
  }
  return out;
}

Result<std::vector<std::uint8_t>> convert_f32_for_render(std::span<const std::uint8_t> chunk,
                                                         std::uint32_t source_sample_rate,
                                                         const RenderFormat& format) {
  if (chunk.empty()) return fail("DOWNLINK_PLAYBACK_AUDIO_INVALID|pcm must not be empty");
  if (chunk.size() % 4 != 0) {
    return fail("DOWNLINK_PLAYBACK_AUDIO_INVALID|pcm_f32le bytes must be 4-byte aligned");
  }
  const std::uint32_t source = source_sample_rate;
  const std::uint32_t rate = format.sample_rate;
  const std::uint16_t channels = format.channels;
  if (source == 0 || rate == 0 || channels == 0) {
    return fail("DOWNLINK_PLAYBACK_FORMAT_INVALID|empty render format");
  }
  if (auto writable = check_sample_format(format); !writable)
    return std::move(writable).take_error();

  const std::vector<float> x = decode_f32le(chunk);
  const std::uint64_t n = x.size();
  const std::uint64_t frames = frames_rounded_up(n, rate, source);
  const std::size_t sample_bytes = format.bits_per_sample / 8;
  std::vector<std::uint8_t> out(frames * channels * sample_bytes);
  std::uint8_t* write = out.data();

  SourcePosition at(source, rate);
  for (std::uint64_t p = 0; p < frames; ++p, at.advance()) {
    float u;
    if (rate == source) {
      u = x[std::min(p, n - 1)];
    } else {
      // Blending comes before clipping, on the raw values. Two equal infinities give b - a = NaN,
      // which ends as silence, while at equal rates an infinity is clipped to full scale.
      float a = x[std::min(at.q(), n - 1)];
      float b = x[std::min(at.q() + 1, n - 1)];
      float f = at.fraction();
      u = (b - a) * f + a;
    }
    // Not-a-number from a producer plays as silence rather than reaching the device.
    float v = std::isnan(u) ? 0.0f : std::clamp(u, -1.0f, 1.0f);
    if (format.is_float) {
      write = write_float_frame(write, v, channels);
    } else {
      // Scaling by 32767 keeps both ends symmetric: 1.0 gives 32767, -1.0 gives -32767, and 0.5
      // gives 16383.5, rounded to 16384.
      write = write_int_frame(write, round_to_s16(v * 32767.0f), format.bits_per_sample, channels);
    }
  }
  return out;
}

Result<std::uint32_t> render_frame_size(const RenderFormat& format) {
  // write_chunk divides by block_align, so a zero has to become an error here.
  if (format.channels == 0 || format.block_align == 0) {
    return fail("DOWNLINK_PLAYBACK_FORMAT_INVALID|empty render format");
  }
  return std::uint32_t{format.block_align};
}

}  // namespace kestrel
